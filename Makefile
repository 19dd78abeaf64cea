# Two entry points: `make run` and `make test`. Both install missing packages first.
BUILD ?= build
JOBS ?= $(shell nproc)
TEST_TIMEOUT ?= 300

.PHONY: setup peers configure build run test bench clean

setup:
	@tools/setup

# The pinned real peers the tests talk to, in a cache outside the tree.
peers: setup
	@tools/peers >/dev/null

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: setup $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/src/orbrandd/orbrandd

test: build peers
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout $(TEST_TIMEOUT)

bench: build
	@for b in $(BUILD)/src/*/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD)
