# Build and test targets for qorvel. `make test` runs everything CI runs.

BUILD := build
# Compiler jobs at once; `make JOBS=4 ...` to use fewer.
JOBS  ?= $(shell nproc 2>/dev/null || echo 2)
# Under `make test` (or any make -j) a stage's compiler jobs come from make's
# shared job server, so all stages together stay within $(JOBS); a stage run
# alone uses $(JOBS) jobs of its own.
PAR = $(if $(findstring jobserver,$(MAKEFLAGS)),,-j$(JOBS))

# Any sanitizer report fails the run: ASan stops at the first error with a
# non-zero exit code, UBSan prints a stack and stops as well.
SAN_ENV := ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:exitcode=23:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1 \
           UBSAN_OPTIONS=halt_on_error=1:abort_on_error=0:exitcode=24:print_stacktrace=1

# The stages of `make test`. Each builds in its own directory under
# $(BUILD)/ and reads the work tree only, so they run side by side; the
# longest go first, the static checks (layers, C++ format, R lint) last.
TEST_STAGES := rtest-san check cpptest-san cpptest cpptest-cxx20 cpptest-tsan \
               layers format-check lint

.PHONY: all test deps deps-check cpptest cpptest-san cpptest-cxx20 cpptest-tsan headers check rtest \
        rtest-san valgrind bench demo vignette-check layers format format-check lint clean

all: test

# First the dependencies, then every stage at once, each with its log in
# $(BUILD)/<stage>.log; a failed stage's log is printed and fails the run.
test: deps-check
	+@MAKE="$(MAKE)" bash tools/run-stages.sh $(BUILD) $(JOBS) $(TEST_STAGES)

stage-%:
	+@bash tools/stage.sh $(BUILD) $* $(MAKE) --no-print-directory $*

# Installs everything the tests and the developer targets need (on Debian,
# as root, with apt-get; elsewhere it lists what is missing).
deps:
	bash tools/install-deps.sh

# What `make test` runs first: lists what the tests need and is missing and
# fails, except as root on Debian (a fresh CI machine), where it installs
# the missing packages with a notice.
deps-check:
	@bash tools/install-deps.sh --test

cpptest:
	cmake -S cpptests -B $(BUILD)/cpptest -DQORVEL_SANITIZE=OFF
	+cmake --build $(BUILD)/cpptest $(PAR)
	cd $(BUILD)/cpptest && ctest --output-on-failure -j$(JOBS)

cpptest-san:
	cmake -S cpptests -B $(BUILD)/cpptest-san -DQORVEL_SANITIZE=ON -DQORVEL_CHECK_HEADERS=OFF
	+cmake --build $(BUILD)/cpptest-san $(PAR)
	cd $(BUILD)/cpptest-san && $(SAN_ENV) ctest --output-on-failure -j$(JOBS)

# The tests of runs split over threads under ThreadSanitizer: any data race fails.
cpptest-tsan:
	cmake -S cpptests -B $(BUILD)/cpptest-tsan -DQORVEL_THREAD_SANITIZE=ON -DQORVEL_CHECK_HEADERS=OFF
	+cmake --build $(BUILD)/cpptest-tsan $(PAR)
	cd $(BUILD)/cpptest-tsan && TSAN_OPTIONS=halt_on_error=1:exitcode=25 ctest --output-on-failure -j$(JOBS) -R 'CaseShares|ParallelRun|MemoryBudget|StateOccupation'

# The C++ tests built and run as C++20, which the package may meet later.
cpptest-cxx20:
	cmake -S cpptests -B $(BUILD)/cpptest-cxx20 -DQORVEL_SANITIZE=OFF -DQORVEL_CXX_STANDARD=20
	+cmake --build $(BUILD)/cpptest-cxx20 $(PAR)
	cd $(BUILD)/cpptest-cxx20 && ctest --output-on-failure -j$(JOBS)

# Every header of src/ compiled on its own (also part of the cpptest and
# cpptest-cxx20 builds).
headers:
	cmake -S cpptests -B $(BUILD)/cpptest -DQORVEL_SANITIZE=OFF
	+cmake --build $(BUILD)/cpptest --target qorvel_header_check $(PAR)

# R CMD check --as-cran; fails on a WARNING or ERROR and on any compiler
# warning in the install log.
check:
	+JOBS=$(JOBS) bash tools/rcheck.sh $(BUILD)/rcheck

# The R tests alone against a plain install in $(BUILD)/rtest-lib:
# `make rtest`, or `make rtest FILTER=fit` for the files matching a pattern.
rtest:
	+JOBS=$(JOBS) bash tools/rtest.sh $(BUILD) '$(FILTER)'

# The R tests against an ASan+UBSan build of the package, with short
# gctorture windows over the host entries.
rtest-san:
	+JOBS=$(JOBS) bash tools/rtest-san.sh $(BUILD)/rtest-san

# The R tests under valgrind (slow; not part of `make test`).
valgrind: deps
	+JOBS=$(JOBS) bash tools/valgrind.sh $(BUILD)/valgrind

# The main job: install what is missing, build the package with its
# vignettes and install it, fit the bundled example, print its summary and
# write the prevalence plot. vignette("qorvel") then opens.
demo: deps
	rm -rf $(BUILD)/demo && mkdir -p $(BUILD)/demo
	cd $(BUILD)/demo && MAKEFLAGS=-j$(JOBS) R CMD build --no-manual $(CURDIR)
	MAKEFLAGS=-j$(JOBS) R CMD INSTALL $(BUILD)/demo/qorvel_*.tar.gz
	Rscript -e 'if (!nrow(vignette(package = "qorvel")$$results)) stop("no vignette installed")'
	Rscript tools/demo.R qorvel-demo.png

# The tarball built with its vignettes and installed into a private
# library ($(BUILD)/vignette-check/lib), where vignette() must find them.
vignette-check:
	+JOBS=$(JOBS) bash tools/vignette-check.sh $(BUILD)/vignette-check

# Benchmarks, never part of the tests: the engine's enumeration and
# evaluation loop (Google Benchmark), then likelihoods on simulated cohorts
# in R, serial and over 1, 2 and 4 local workers, gradients, whole fits and
# the comparisons with msm (timings; continuous-time data at steps 1/12
# and 1/52, for the covariate and death conventions and for the
# continuous-time results), a long cohort with path terms fitted at steps
# 1/12 and 1/52 (where its time and memory go) and, on balanced panels, with the discrete-time
# peers (installed from CRAN into $(BUILD)/peer-lib when missing), against a
# copy of the package installed in $(BUILD)/bench-lib. Figures go to
# $(BUILD)/bench/.
bench: deps
	cmake -S bench -B $(BUILD)/bench -DCMAKE_BUILD_TYPE=Release
	+cmake --build $(BUILD)/bench $(PAR)
	$(BUILD)/bench/qorvel_bench --benchmark_out=$(BUILD)/bench/engine.csv --benchmark_out_format=csv
	rm -rf $(BUILD)/bench-src $(BUILD)/bench-lib && mkdir -p $(BUILD)/bench-src $(BUILD)/bench-lib
	tar --exclude=./build --exclude=./.git -cf - . | tar -C $(BUILD)/bench-src -xf -
	find $(BUILD)/bench-src/src \( -name '*.o' -o -name '*.so' \) -delete
	MAKEFLAGS=-j$(JOBS) R CMD INSTALL --library=$(BUILD)/bench-lib $(BUILD)/bench-src
	R_LIBS=$(CURDIR)/$(BUILD)/bench-lib Rscript bench/cohorts.R $(BUILD)/bench/results.csv
	R_LIBS=$(CURDIR)/$(BUILD)/bench-lib Rscript bench/gradient.R $(BUILD)/bench/gradient.csv
	R_LIBS=$(CURDIR)/$(BUILD)/bench-lib Rscript bench/nodes.R $(BUILD)/bench/nodes.csv
	R_LIBS=$(CURDIR)/$(BUILD)/bench-lib Rscript bench/fits.R $(BUILD)/bench/fits.csv
	R_LIBS=$(CURDIR)/$(BUILD)/bench-lib Rscript bench/msm.R $(BUILD)/bench/msm.csv
	R_LIBS=$(CURDIR)/$(BUILD)/bench-lib Rscript bench/ends-msm.R $(BUILD)/bench/ends-msm.csv
	R_LIBS=$(CURDIR)/$(BUILD)/bench-lib Rscript bench/ctime-msm.R $(BUILD)/bench/ctime-msm.csv
	R_LIBS=$(CURDIR)/$(BUILD)/bench-lib Rscript bench/initial-msm.R $(BUILD)/bench/initial-msm.csv
	R_LIBS=$(CURDIR)/$(BUILD)/bench-lib Rscript bench/threads.R $(BUILD)/bench/threads.csv
	R_LIBS=$(CURDIR)/$(BUILD)/bench-lib Rscript bench/long.R $(BUILD)/bench/long.csv
	R_LIBS=$(CURDIR)/$(BUILD)/bench-lib Rscript bench/gof.R $(BUILD)/bench/gof.csv
	JOBS=$(JOBS) Rscript tools/install-peers.R $(CURDIR)/$(BUILD)/peer-lib
	R_LIBS=$(CURDIR)/$(BUILD)/bench-lib:$(CURDIR)/$(BUILD)/peer-lib Rscript bench/peers.R $(BUILD)/bench/peers.csv

# No include in src/ runs up the layers (the table is in the script and in
# ARCHITECTURE.md), and only host/ includes R's headers.
layers:
	@bash tools/check-layers.sh src

# C++ formatting by .clang-format: `make format` rewrites the sources,
# `make format-check` lists the files it would change.
CXX_SOURCES = $(wildcard src/*/*.h src/*/*.cpp cpptests/*/*.h cpptests/*/*.cpp bench/*.cpp)
CLANG_FORMAT ?= clang-format

format:
	@command -v $(CLANG_FORMAT) >/dev/null || { echo "format: $(CLANG_FORMAT) not found; install it with 'apt-get install clang-format'" >&2; exit 1; }
	$(CLANG_FORMAT) -i $(CXX_SOURCES)

format-check:
	@command -v $(CLANG_FORMAT) >/dev/null || { echo "format-check: $(CLANG_FORMAT) not found; install it with 'apt-get install clang-format'" >&2; exit 1; }
	@$(CLANG_FORMAT) --dry-run $(CXX_SOURCES) 2>&1 | sed -n 's/:[0-9]*:[0-9]*: warning: code should be clang-formatted.*//p' | sort -u | \
	  awk '{ print } END { if (NR) { print NR " file(s) differ from .clang-format" > "/dev/stderr"; exit 1 } }'

# The R code by .lintr (lintr: Debian's r-cran-lintr, which `make deps`
# and `make test` install as root on Debian, or install.packages("lintr")).
lint:
	@Rscript --vanilla -e 'quit(status = !requireNamespace("lintr", quietly = TRUE))' 2>/dev/null || \
	  { echo "lint: the R package lintr is not installed; 'make deps' (as root on Debian) or install.packages(\"lintr\") installs it" >&2; exit 1; }
	Rscript --vanilla -e 'lints <- lintr::lint_package(); print(lints); quit(status = length(lints) > 0)'

clean:
	rm -rf $(BUILD) qorvel.Rcheck qorvel_*.tar.gz
	find src \( -name '*.o' -o -name '*.so' -o -name '*.dll' \) -type f -delete
	rm -f src/symbols.rds
