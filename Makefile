# Build and test targets for qorvel. `make test` runs everything CI runs.

BUILD := build
JOBS  := 2

# Any sanitizer report fails the run: ASan stops at the first error with a
# non-zero exit code, UBSan prints a stack and stops as well.
SAN_ENV := ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:exitcode=23:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1 \
           UBSAN_OPTIONS=halt_on_error=1:abort_on_error=0:exitcode=24:print_stacktrace=1

.PHONY: all test deps cpptest cpptest-san check rtest-san valgrind bench demo clean

all: test

# Stages run one after the other, each with its elapsed time.
test:
	@for stage in deps cpptest cpptest-san check rtest-san; do \
	  start=$$(date +%s); \
	  $(MAKE) --no-print-directory $$stage || exit 1; \
	  echo "== make $$stage: done in $$(( $$(date +%s) - start ))s"; \
	done

deps:
	bash tools/install-deps.sh

cpptest:
	cmake -S cpptests -B $(BUILD)/cpptest -DQORVEL_SANITIZE=OFF
	cmake --build $(BUILD)/cpptest -j$(JOBS)
	cd $(BUILD)/cpptest && ctest --output-on-failure -j$(JOBS)

cpptest-san:
	cmake -S cpptests -B $(BUILD)/cpptest-san -DQORVEL_SANITIZE=ON
	cmake --build $(BUILD)/cpptest-san -j$(JOBS)
	cd $(BUILD)/cpptest-san && $(SAN_ENV) ctest --output-on-failure -j$(JOBS)

check:
	bash tools/rcheck.sh $(BUILD)/rcheck

# The R tests against an ASan+UBSan build of the package, with short
# gctorture windows over the host entries.
rtest-san:
	bash tools/rtest-san.sh $(BUILD)/rtest-san

# The R tests under valgrind (slow; not part of `make test`).
valgrind: deps
	bash tools/valgrind.sh $(BUILD)/valgrind

# The main job: install what is missing, build and install the package, fit
# the bundled example, print its summary and write the prevalence plot.
demo: deps
	rm -rf $(BUILD)/demo && mkdir -p $(BUILD)/demo
	cd $(BUILD)/demo && R CMD build --no-build-vignettes --no-manual $(CURDIR)
	MAKEFLAGS=-j$(JOBS) R CMD INSTALL $(BUILD)/demo/qorvel_*.tar.gz
	Rscript tools/demo.R qorvel-demo.png

# Benchmarks, never part of the tests: the engine's enumeration and
# evaluation loop (Google Benchmark), then likelihoods on simulated cohorts
# in R, serial and over 1, 2 and 4 local workers, against a copy of the
# package installed in $(BUILD)/bench-lib. Figures go to $(BUILD)/bench/.
bench: deps
	cmake -S bench -B $(BUILD)/bench -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)/bench -j$(JOBS)
	$(BUILD)/bench/qorvel_bench --benchmark_out=$(BUILD)/bench/engine.csv --benchmark_out_format=csv
	rm -rf $(BUILD)/bench-src $(BUILD)/bench-lib && mkdir -p $(BUILD)/bench-src $(BUILD)/bench-lib
	tar --exclude=./build --exclude=./.git -cf - . | tar -C $(BUILD)/bench-src -xf -
	find $(BUILD)/bench-src/src \( -name '*.o' -o -name '*.so' \) -delete
	MAKEFLAGS=-j$(JOBS) R CMD INSTALL --library=$(BUILD)/bench-lib $(BUILD)/bench-src
	R_LIBS=$(CURDIR)/$(BUILD)/bench-lib Rscript bench/cohorts.R $(BUILD)/bench/results.csv
	R_LIBS=$(CURDIR)/$(BUILD)/bench-lib Rscript bench/gradient.R $(BUILD)/bench/gradient.csv
	R_LIBS=$(CURDIR)/$(BUILD)/bench-lib Rscript bench/fits.R $(BUILD)/bench/fits.csv

clean:
	rm -rf $(BUILD) qorvel.Rcheck qorvel_*.tar.gz
	find src \( -name '*.o' -o -name '*.so' -o -name '*.dll' \) -type f -delete
	rm -f src/symbols.rds
