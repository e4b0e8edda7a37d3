#!/usr/bin/env bash
# Installs what building and testing qorvel needs and is not there yet.
#
#   tools/install-deps.sh          (make deps) On Debian as root the missing
#                                  packages, those of the tests and those of
#                                  the developer targets, are installed with
#                                  apt-get; anywhere else the missing pieces
#                                  are listed and the script fails.
#   tools/install-deps.sh --check  Installs nothing: lists what the tests need
#                                  and is missing, and fails if anything is.
#   tools/install-deps.sh --test   (make test) As --check; but as root on
#                                  Debian the missing packages of the tests
#                                  are installed, with a notice saying so.
set -euo pipefail

mode=install
case "${1:-}" in
    "") ;;
    --check) mode=check ;;
    --test) mode=test ;;
    *) echo "usage: $0 [--check | --test]" >&2; exit 2 ;;
esac

# What `make test` needs (r-cran-expm: the matrix square root and
# exponential of rates() and its kin, which the package imports;
# r-cran-survival: the Kaplan-Meier curve of survival_plot(), imported, one
# of R's recommended packages, which r-base-dev alone does not bring;
# r-cran-generics: the tidy() and glance() generics the tests register
# methods on; r-cran-knitr and r-cran-markdown: the vignette, which R CMD
# build and R CMD check build, no pandoc needed; qpdf: R CMD check --as-cran
# checks the documents of a package with vignettes with it; clang-format and
# r-cran-lintr: the format-check and lint stages).
test_packages=(r-base-dev r-cran-expm r-cran-survival r-cran-testthat r-cran-generics r-cran-knitr
               r-cran-markdown qpdf googletest libgtest-dev cmake g++ clang-format r-cran-lintr)
# What only the developer targets need: make bench (msm: the comparison of
# bench/msm.R), make valgrind.
developer_packages=(libbenchmark-dev valgrind r-cran-msm)

on_debian() { [ -f /etc/debian_version ] && command -v dpkg-query >/dev/null; }
is_root() { [ "$(id -u)" -eq 0 ]; }
is_installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}
have() { command -v "$1" >/dev/null 2>&1; }
compiles() {
    have g++ && printf '#include <%s>\nint main() { return 0; }\n' "$1" |
        g++ -std=c++17 -x c++ -fsyntax-only - >/dev/null 2>&1
}

# Prints the missing pieces of a list, one a line: Debian packages on
# Debian, what the tools and headers are elsewhere.
missing_of() {
    local p
    if on_debian; then
        for p in "$@"; do is_installed "$p" || echo "$p"; done
        return
    fi
    for p in "$@"; do
        case "$p" in
            r-base-dev) have R && have Rscript || echo "R (>= 4.2) with its development headers" ;;
            r-cran-expm | r-cran-survival | r-cran-testthat | r-cran-lintr | r-cran-generics | \
                r-cran-knitr | r-cran-markdown | r-cran-msm)
                have Rscript && Rscript --vanilla -e \
                    "quit(status = !requireNamespace('${p#r-cran-}', quietly = TRUE))" \
                    >/dev/null 2>&1 || echo "R package ${p#r-cran-}" ;;
            g++) have g++ || echo "g++ (C++17)" ;;
            cmake) have cmake || echo "cmake" ;;
            qpdf) have qpdf || echo "qpdf" ;;
            clang-format) have clang-format || echo "clang-format" ;;
            valgrind) have valgrind || echo "valgrind" ;;
            googletest) ;;
            libgtest-dev) compiles gtest/gtest.h || echo "GoogleTest (gtest/gtest.h)" ;;
            libbenchmark-dev)
                compiles benchmark/benchmark.h || echo "Google Benchmark (benchmark/benchmark.h)" ;;
        esac
    done
}

apt_install() {
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends "$@"
}

mapfile -t missing_tests < <(missing_of "${test_packages[@]}")
mapfile -t missing_developer < <(missing_of "${developer_packages[@]}")

if on_debian && is_root && [ "$mode" != check ]; then
    to_install=("${missing_tests[@]}")
    [ "$mode" = install ] && to_install+=("${missing_developer[@]}")
    if [ ${#to_install[@]} -gt 0 ]; then
        if [ "$mode" = test ]; then
            echo "install-deps: NOTE: the tests need Debian packages that are missing:" \
                 "${to_install[*]}"
            echo "install-deps: NOTE: running as root, so they are installed now with" \
                 "apt-get (as 'make deps' would)"
        else
            echo "install-deps: installing ${to_install[*]}"
        fi
        apt_install "${to_install[@]}"
    fi
    if [ "$mode" = test ]; then
        echo "install-deps: all dependencies of the tests present"
    else
        echo "install-deps: all dependencies present"
    fi
    exit 0
fi

status=0
if [ ${#missing_tests[@]} -gt 0 ]; then
    echo "install-deps: missing, needed by the tests:" >&2
    printf '  - %s\n' "${missing_tests[@]}" >&2
    status=1
fi
if [ ${#missing_developer[@]} -gt 0 ]; then
    echo "install-deps: missing, needed only by make bench or valgrind:" >&2
    printf '  - %s\n' "${missing_developer[@]}" >&2
    [ "$mode" = install ] && status=1
fi
if [ "$status" -eq 0 ]; then
    echo "install-deps: all dependencies${missing_developer[*]:+ of the tests} present"
    exit 0
fi
if on_debian; then
    echo "install-deps: run 'make deps' as root to install them with apt-get" >&2
fi
exit 1
