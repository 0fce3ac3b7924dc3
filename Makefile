# The two set-up commands of the README: `make run` and `make test`.
BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
CONFIG ?= examples/vantel.yaml

# Every build made here treats warnings as errors; a bare `cmake` does not.
WERROR = -DVANTEL_WERROR=ON

.PHONY: deps build run test test-sanitize test-tsan fuzz clean

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(WERROR)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# `make test` and `make run` share one Release build (what a user builds), so
# `make run` after `make test` builds nothing new, and the tests run on the
# code as it ships. BUILD_TYPE=RelWithDebInfo keeps symbols for a debugger.
run: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(WERROR)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target vantel
	sed 's|@LOG_PATH@|$(abspath $(BUILD_DIR))/vantel.log|' $(CONFIG) > $(BUILD_DIR)/vantel.yaml
	$(BUILD_DIR)/vantel --config $(BUILD_DIR)/vantel.yaml

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: deps
	cmake -S . -B $(BUILD_DIR)-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
		-DVANTEL_SANITIZE=address,undefined -DVANTEL_BUILD_BENCHMARKS=OFF $(WERROR)
	cmake --build $(BUILD_DIR)-asan -j $(JOBS)
	cd $(BUILD_DIR)-asan && ctest --output-on-failure -j $(JOBS)

# The tests whose threads meet (label "concurrent"), under ThreadSanitizer.
# The first report stops the process, so a race in the exporter also fails the
# end-to-end test that drove it. Only what those tests need is built.
TSAN_TARGETS = vantel test_metrics test_ratelimit test_logger test_server \
	test_httpclient test_prom
# Single-threaded tests of the HTML parser's time budget: instrumentation
# makes the parse itself trip the budget. They run in the other two passes.
TSAN_EXCLUDE = ^StatusIOBounds\.|HostilePagesStayBounded
test-tsan: deps
	cmake -S . -B $(BUILD_DIR)-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DVANTEL_SANITIZE=thread -DVANTEL_BUILD_BENCHMARKS=OFF $(WERROR)
	cmake --build $(BUILD_DIR)-tsan -j $(JOBS) --target $(TSAN_TARGETS)
	cd $(BUILD_DIR)-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(abspath tests/tsan.supp)" \
		ctest --output-on-failure -j $(JOBS) -L concurrent -E '$(TSAN_EXCLUDE)'

# Every fuzz target for FUZZ_SECONDS each, from a copy of its seed corpus,
# built with clang under AddressSanitizer and UBSan.
# Eleven targets: 30 s each keeps the whole CI run within its time budget.
FUZZ_SECONDS ?= 30
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(JOBS) fuzz/run $(BUILD_DIR)-fuzz

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-asan $(BUILD_DIR)-tsan $(BUILD_DIR)-fuzz
