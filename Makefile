# The entry points: `make run` and `make test` (both install missing packages first); `make help`
# lists them all.
BUILD ?= build
# Parallel compiles: one per core, but no more than the available memory allows at about 1.5 GB
# per compile (the heaviest files of the tree need that much).
JOBS ?= $(shell cores=$$(nproc); \
	gib=$$(awk '/MemAvailable/ { print int($$2 / 1572864) }' /proc/meminfo); \
	[ "$$gib" -lt 1 ] && gib=1; [ "$$gib" -lt "$$cores" ] && cores=$$gib; echo $$cores)
TEST_TIMEOUT ?= 300
# The programs `make run` builds, the app among them: their libraries come with them, the tests and
# benchmarks not.
PROGRAMS ?= orbrandd orbrand-confine orbrand-convert orbrand-listen orbrand-local orbrand
# The libraries whose threads `make tsan` checks, by their test programs: the MCP server, the agent
# provider and the store, and the daemon's runtime, serve, connections, dispatch, engine queries
# (the kept status) and hostile clients.
# Every row runs several times slower under ThreadSanitizer, most of all on a busy machine.
TSAN_TEST_TIMEOUT ?= 900
TSAN_TESTS ?= tavik_mcp_tests tavik_provider_tests orbrand_store_tests orbrand_store_routines_tests orbrandd_tests \
	orbrandd_serve_tests orbrandd_connection_tests orbrandd_engine_tests orbrandd_hostile_tests

.PHONY: help setup peers configure build run test bench sanitize tsan clean

help:
	@echo "make run       build the programs and the app; with a display (DISPLAY or WAYLAND_DISPLAY set) start the"
	@echo "              app, which starts orbrandd; without one serve orbrandd in the foreground on ORBRAND_HOME"
	@echo "              (default ~/.orbrand)"
	@echo "make test      build the programs and tests (not the benchmarks) and run every test through ctest"
	@echo "make build     build everything (programs, tests, benchmarks) in $(BUILD)/"
	@echo "make bench     build, then run the benchmark programs (never part of make test)"
	@echo "make sanitize  build with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/ and run every test"
	@echo "make tsan      build the tests of the threaded code (the daemon's among them) with ThreadSanitizer in build-tsan/ and run them"
	@echo "make setup     install the missing Debian packages of packages.txt"
	@echo "make peers     install the pinned outside programs the tests talk to"
	@echo "make clean     remove $(BUILD)/"
	@echo "Variables: JOBS=$(JOBS) (parallel compiles), BUILD=$(BUILD), TEST_TIMEOUT=$(TEST_TIMEOUT) (seconds per test;"
	@echo "           TSAN_TEST_TIMEOUT=$(TSAN_TEST_TIMEOUT) under make tsan)"

setup:
	@tools/setup

# The pinned real peers the tests talk to, in a cache outside the tree.
peers: setup
	@tools/peers >/dev/null

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: setup $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS) --target all benchmarks

# With a display the app is what the user meets, and it starts the daemon beside it itself.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAMS)
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then exec $(BUILD)/src/orbrandd/orbrand; \
	else exec $(BUILD)/src/orbrandd/orbrandd; fi

# The programs and tests; the benchmarks are left to `make bench`.
test: configure peers
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout $(TEST_TIMEOUT)

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@for b in $(BUILD)/src/*/*_bench; do echo "== $$b"; $$b; done

build-asan/build.ninja:
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBRAND_SANITIZE=address,undefined

sanitize: setup peers build-asan/build.ninja
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS) --timeout $(TEST_TIMEOUT)

build-tsan/build.ninja:
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBRAND_SANITIZE=thread

# Every process's reports go to build-tsan/reports/, the daemons the rows start among them, whose
# output a row may not show: a race in any of them fails the run, and the reports are printed.
tsan: setup peers build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_TESTS)
	rm -rf build-tsan/reports && mkdir build-tsan/reports
	cd build-tsan && TSAN_OPTIONS="$$TSAN_OPTIONS:log_path=$(CURDIR)/build-tsan/reports/report" \
		ctest --output-on-failure -j $(JOBS) --timeout $(TSAN_TEST_TIMEOUT) \
		-L '^($(subst $(eval) ,|,$(strip $(TSAN_TESTS))))$$'; status=$$?; \
		if [ -n "$$(ls reports)" ]; then cat reports/*; echo "ThreadSanitizer reports: build-tsan/reports/"; exit 1; fi; \
		exit $$status

clean:
	rm -rf $(BUILD)
