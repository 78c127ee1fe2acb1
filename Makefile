# Two commands for a newcomer: `make run ARGS="..."` and `make test`.
BUILD_DIR ?= build
GENERATOR ?= Ninja
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifdef CI
CMAKE_FLAGS += -DWISPEN_WERROR=ON
endif
ARGS ?= status

.PHONY: all deps configure build build-programs build-hooks-current run test bench build-times docs format clean pricing-catalog

all: build

deps:
	@scripts/install-deps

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

test: build
	@scripts/check-layering
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: deps
	@cmake -S . -B $(BUILD_DIR)-bench -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DWISPEN_BENCH=ON $(CMAKE_FLAGS)
	@cmake --build $(BUILD_DIR)-bench -j $(JOBS)
	@for b in $(BUILD_DIR)-bench/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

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
	@rm -rf $(BUILD_DIR) $(BUILD_DIR)-bench
