# Build, test and demo entry points. `make demo` and `make test` install any
# missing Debian packages first (scripts/install-deps).
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
BENCH_BUILD ?= build-bench
BENCH_ARGS ?=

.PHONY: all deps build test demo bench fuzz clean

all: build

deps:
	scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLAN_TESTS=OFF

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DVORLAN_SANITIZE=ON

test: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

demo: deps build
	scripts/demo $(BUILD)/vorlan-app

# Release build with the benchmarks; only the result table reaches the terminal
# (the build log is shown when the build fails).
bench:
	scripts/install-deps bench
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLAN_BENCH=ON -DVORLAN_TESTS=OFF > /dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target vorlan-bench > $(BENCH_BUILD)/build.log 2>&1 || { cat $(BENCH_BUILD)/build.log; exit 1; }
	$(BENCH_BUILD)/bench/vorlan-bench $(BENCH_ARGS)

# The project server against a Node.js twin and the disk's fdatasync rate
# (bench/README.md); BENCH_WEB_ARGS=--quick checks every reply in a short run.
BENCH_WEB_ARGS ?=
.PHONY: bench-web
bench-web:
	scripts/install-deps bench bench-web
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLAN_BENCH=ON -DVORLAN_TESTS=OFF > /dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target vorlan-bench-web > $(BENCH_BUILD)/build-web.log 2>&1 || { cat $(BENCH_BUILD)/build-web.log; exit 1; }
	$(BENCH_BUILD)/bench/vorlan-bench-web --work=$(BENCH_BUILD)/bench-web $(BENCH_WEB_ARGS)

# libFuzzer targets (clang-19), each for FUZZ_SECONDS; see fuzz/README.md.
FUZZ_SECONDS ?= 60
fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run

# Crash, load and hostile-client tests in their long form, against the
# release build.
.PHONY: stress
stress: deps build
	for t in tests/stress/test_*.py; do VORLAN_STRESS=long python3 $$t $(BUILD)/vorlan-app || exit 1; done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-bench build-fuzz build-switch
