# The two commands of the README: `make run` and `make test`.
JOBS ?= $(shell nproc)
CTEST_ARGS ?=

.PHONY: setup run build-release test build-test build-fuzz tsan bench fuzz clean

setup:
	@scripts/setup

run: setup build-release
	build/release/bin/wickerfrond

build-release:
	cmake --preset release >/dev/null
	cmake --build build/release -j$(JOBS) --target wickerfrond uninstall

build-test:
	cmake --preset asan >/dev/null
	cmake --build build -j$(JOBS)

# Every label but bench, under AddressSanitizer + UndefinedBehaviorSanitizer.
test: setup build-test build-fuzz
	ctest --test-dir build -LE bench --output-on-failure --timeout 900 -j$(JOBS) $(CTEST_ARGS)

# The runtime's stress tests (with many rounds) and the file channel's worker
# threads under ThreadSanitizer.
TSAN_ENV = TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp" WF_STRESS_ROUNDS=2000
tsan: setup
	cmake --preset tsan >/dev/null
	cmake --build build/tsan -j$(JOBS) --target runtime_unit_tests files_worker_tests files_loopback_tests
	$(TSAN_ENV) build/tsan/tests/runtime_unit_tests
	$(TSAN_ENV) build/tsan/tests/files_worker_tests
	$(TSAN_ENV) build/tsan/tests/files_loopback_tests

bench: setup
	cmake --preset bench >/dev/null
	cmake --build build/bench-release -j$(JOBS) --target wf_benchmarks
	scripts/run-benchmarks build/bench-release

# libFuzzer targets (clang, the fuzz preset); `make test` runs each protocol
# target for a few seconds, `make fuzz` runs every target for FUZZ_SECONDS.
FUZZ_SECONDS ?= 60
build-fuzz:
	cmake --preset fuzz >/dev/null
	cmake --build build/fuzz -j$(JOBS) --target $$(cmake --build build/fuzz --target help | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): phony$$/\1/p')

fuzz: setup build-fuzz
	src/protocol/fuzz/run-fuzzers build/fuzz/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
