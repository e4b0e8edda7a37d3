#!/usr/bin/env bash
# Installs what building and testing qorvel needs and is not there yet.
# On Debian as root the missing packages are installed with apt-get;
# anywhere else the missing pieces are listed and the script fails.
set -euo pipefail

debian_packages=(r-base-dev r-cran-testthat libboost-dev googletest libgtest-dev
                 cmake g++ libbenchmark-dev valgrind)
# r-cran-generics gives the tidy() and glance() generics the tests register
# methods on; where Debian has none, CRAN's is installed instead.
optional_debian_packages=(r-cran-bh r-cran-generics)

is_installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

has_candidate() {
    local candidate
    candidate=$(apt-cache policy "$1" 2>/dev/null | awk '/Candidate:/ {print $2}')
    [ -n "$candidate" ] && [ "$candidate" != "(none)" ]
}

# Debian's r-cran-bh is an empty shell over libboost-dev, so R CMD check
# would note that LinkingTo: BH is unused; CRAN's BH carries the headers.
bh_has_headers() {
    Rscript --vanilla -e 'p <- system.file("include", "boost", package = "BH");
                          quit(status = if (nzchar(p)) 0 else 1)' >/dev/null 2>&1
}

install_cran_bh() {
    echo "install-deps: installing BH (Boost headers for R) from CRAN"
    # The machine's R profile names the CRAN mirror to use.
    Rscript -e 'install.packages("BH", lib = "/usr/local/lib/R/site-library")
                if (!nzchar(system.file("include", "boost", package = "BH")))
                    quit(status = 1)'
}

has_r_package() {
    Rscript --vanilla -e "quit(status = if (requireNamespace('$1', quietly = TRUE)) 0 else 1)" \
        >/dev/null 2>&1
}

install_cran_package() {
    echo "install-deps: installing $1 from CRAN"
    Rscript -e "install.packages('$1', lib = '/usr/local/lib/R/site-library')
                if (!requireNamespace('$1', quietly = TRUE)) quit(status = 1)"
}

if [ -f /etc/debian_version ] && command -v dpkg-query >/dev/null && [ "$(id -u)" -eq 0 ]; then
    missing=()
    for p in "${debian_packages[@]}"; do
        is_installed "$p" || missing+=("$p")
    done
    # An optional package is installed only where the package lists offer it,
    # so a run with nothing to do never calls apt-get update.
    for p in "${optional_debian_packages[@]}"; do
        is_installed "$p" || ! has_candidate "$p" || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        export DEBIAN_FRONTEND=noninteractive
        apt-get update
        for p in "${optional_debian_packages[@]}"; do
            if ! is_installed "$p" && has_candidate "$p" && [[ " ${missing[*]} " != *" $p "* ]]; then
                missing+=("$p")
            fi
        done
        echo "install-deps: installing ${missing[*]}"
        apt-get install -y --no-install-recommends "${missing[@]}"
    fi
    bh_has_headers || install_cran_bh
    has_r_package generics || install_cran_package generics
    echo "install-deps: all dependencies present"
    exit 0
fi

# Not Debian, or not root: report what is missing and stop.
missing=()
if [ -f /etc/debian_version ] && command -v dpkg-query >/dev/null; then
    for p in "${debian_packages[@]}"; do
        is_installed "$p" || missing+=("Debian package $p")
    done
else
    have() { command -v "$1" >/dev/null 2>&1; }
    have R && have Rscript || missing+=("R (>= 4.2) with its development headers")
    if have Rscript; then
        Rscript --vanilla -e 'quit(status = !requireNamespace("testthat", quietly = TRUE))' \
            >/dev/null 2>&1 || missing+=("R package testthat")
    fi
    have g++ || missing+=("g++ (C++17)")
    have cmake || missing+=("cmake")
    have valgrind || missing+=("valgrind")
    compiles() {
        have g++ && printf '#include <%s>\nint main() { return 0; }\n' "$1" |
            g++ -std=c++17 -x c++ -fsyntax-only - >/dev/null 2>&1
    }
    compiles boost/version.hpp || missing+=("Boost headers (boost/version.hpp)")
    compiles gtest/gtest.h || missing+=("GoogleTest (gtest/gtest.h)")
    compiles benchmark/benchmark.h || missing+=("Google Benchmark (benchmark/benchmark.h)")
fi

if [ ${#missing[@]} -eq 0 ]; then
    bh_has_headers || echo "install-deps: note: R package BH with headers not found; the system's Boost headers are used"
    has_r_package generics || echo "install-deps: note: R package generics not found; the tests of tidy() and glance() are skipped"
    echo "install-deps: all dependencies present"
    exit 0
fi
echo "install-deps: missing:" >&2
for m in "${missing[@]}"; do
    echo "  - $m" >&2
done
if [ -f /etc/debian_version ]; then
    echo "install-deps: run 'make deps' as root to install them with apt-get" >&2
fi
exit 1
