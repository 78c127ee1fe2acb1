# Two commands for a newcomer: `make run ARGS="..."` and `make test`.
# `make CXX=clang++-19 test` builds and tests with Clang instead, in its own
# folder (build-clang), after installing Clang if it is missing.
WISPEN_CLANG := $(if $(findstring clang,$(notdir $(CXX))),1)
ifeq ($(WISPEN_CLANG),1)
BUILD_DIR ?= build-clang
endif
BUILD_DIR ?= build
GENERATOR ?= Ninja
JOBS ?= $(shell nproc)
# Tests spend much of their time waiting on the servers and programs they
# start, so twice as many run as there are cores: on 2 cores a sixth of the
# suite took 26 s at 4 at a time against 37 s at 2 and 32 s at 8.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
CMAKE_FLAGS ?=
ifdef CI
CMAKE_FLAGS += -DWISPEN_WERROR=ON
endif
ifeq ($(WISPEN_CLANG),1)
CMAKE_FLAGS += -DCMAKE_CXX_COMPILER=$(CXX) -DCMAKE_C_COMPILER=$(subst clang++,clang,$(CXX))
endif
# `make fuzz`: every fuzz target built with Clang and the fuzzer, address and
# undefined-behaviour sanitizers, run FUZZ_SECONDS each (FUZZ_JOBS at a
# time; FUZZ_TARGETS="json cel" picks some); what they find is minimised and
# kept under FUZZ_BUILD_DIR/fuzz-out/.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
FUZZ_TARGETS ?=
FUZZ_CXX ?= clang++-19
FUZZ_BUILD_DIR ?= build-fuzz
ARGS ?= status

.PHONY: all deps configure build build-programs build-hooks-current run test e2e-latest bench fuzz build-times docs format clean pricing-catalog

all: build

deps:
	@scripts/install-deps $(if $(WISPEN_CLANG),--clang)

$(BUILD_DIR)/build.ninja: | deps
	@cmake -S . -B $(BUILD_DIR) -G $(GENERATOR) $(CMAKE_FLAGS)

configure: $(BUILD_DIR)/build.ninja

build: deps configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Builds the hook handler for this host and carries it inside wispen (turns
# the embedding back on when a build had left it out).
build-hooks-current: deps
	@cmake -S . -B $(BUILD_DIR) -G $(GENERATOR) -DWISPEN_EMBED_HOOKS=ON $(CMAKE_FLAGS)
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target wispen-hooks wispen

# The three programs and what they need, not the tests: a first run waits
# for less than half of what `make test` builds.
build-programs: deps configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target wispen wispen-hooks wispen-otelcol

run: build-programs
	@$(BUILD_DIR)/cmd/wispen $(ARGS)

# The tests' temporary files go to a folder of their own, in RAM when the
# machine has room (scripts/test-tmpdir), removed after the run.
test: build
	@scripts/check-layering
	@scripts/check-runtimes --max-literals 0
	@tmp=$$(scripts/test-tmpdir) && trap 'rm -rf "$$tmp"' EXIT && trap 'exit 130' INT TERM && \
	  cd $(BUILD_DIR) && TMPDIR=$$tmp ctest --output-on-failure -j $(TEST_JOBS) --timeout 300

# `make e2e-latest`: the end-to-end tests against each runtime's newest
# published version instead of its pin (not in CI: it asks the registry),
# ending in a table of runtime, pinned and latest version, and result.
e2e-latest: build
	@python3 tests/e2e/latest.py --build $(BUILD_DIR) $(E2E_RUNTIMES)

bench: deps
	@cmake -S . -B $(BUILD_DIR)-bench -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DWISPEN_BENCH=ON $(CMAKE_FLAGS)
	@cmake --build $(BUILD_DIR)-bench -j $(JOBS)
	@for b in $(BUILD_DIR)-bench/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

fuzz:
	@scripts/install-deps --clang
	@cmake -S . -B $(FUZZ_BUILD_DIR) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_C_COMPILER=$(subst clang++,clang,$(FUZZ_CXX)) \
	  -DWISPEN_FUZZ=ON $(CMAKE_FLAGS)
	@cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target fuzz_targets
	@scripts/fuzz-run --build $(FUZZ_BUILD_DIR) --seconds $(FUZZ_SECONDS) --jobs $(FUZZ_JOBS) $(FUZZ_TARGETS)

# Regenerates docs/commands/ from the built help (a test checks it is current).
docs: build
	@scripts/command-docs $(BUILD_DIR)/cmd/wispen docs/commands --write

# Where the last build's time went: total compile time and the slowest units.
build-times:
	@scripts/build-times $(BUILD_DIR)

# Regenerates internal/pricing/catalog.json from the price database version
# pinned in tools/pricing/package.json (needs npm; DATE=YYYY-MM-DD picks the
# day whose prices it holds, default today).
pricing-catalog:
	@tools/pricing/generate $(if $(DATE),--date $(DATE))

format:
	@git ls-files '*.cc' '*.h' | xargs clang-format -i

clean:
	@rm -rf $(BUILD_DIR) $(BUILD_DIR)-bench $(FUZZ_BUILD_DIR)
