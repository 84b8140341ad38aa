# The two entry points: `make run` starts the server, `make test` runs every test.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CONFIG ?= sentrel.toml

.PHONY: deps configure build run test package bench fuzz clean

# cmake's own make would announce every directory it enters.
MAKEFLAGS += --no-print-directory

deps:
	@./scripts/install-deps.sh

# Ninja for a new build directory (it starts compiling sooner and schedules the whole tree at
# once); one that exists keeps the generator it was made with.
generator = $(if $(wildcard $(1)/CMakeCache.txt),,$(if $(shell command -v ninja),-G Ninja))

configure: deps
	@cmake -S . -B $(BUILD_DIR) $(call generator,$(BUILD_DIR)) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) --parallel $(JOBS)

# The first start seeds administrator "admin" of realm "_" with the password in
# dev-keys/initial-admin-password (read only while the store is empty).
# The build of the program stays quiet unless it fails, so the server's own lines come first.
run: configure
	@cmake --build $(BUILD_DIR) --parallel $(JOBS) --target sentrel >$(BUILD_DIR)/run-build.log 2>&1 \
	  || { cat $(BUILD_DIR)/run-build.log; exit 1; }
	@./scripts/dev-setup.sh
	@SENTREL_INITIAL_ADMIN_PASSWORD="$$(cat dev-keys/initial-admin-password)" ./$(BUILD_DIR)/sentrel $(CONFIG)

test: build
	@./scripts/run-tests.sh $(BUILD_DIR)

# The Debian package (and its -dbgsym package of debug symbols) in $(BUILD_DIR)/packages/.
package: configure
	@cmake --build $(BUILD_DIR) --parallel $(JOBS) --target sentrel vantor_otlp
	@cd $(BUILD_DIR) && cpack -G DEB -B packages

# Benchmarks (not part of the tests), in an optimised build of their own, whose output shows
# only when it fails. BENCH_BASELINE=<path of another sentrel binary> measures it alongside.
bench:
	@./scripts/install-deps.sh --bench
	@cmake -S . -B build-bench $(call generator,build-bench) -DCMAKE_BUILD_TYPE=Release -DSENTREL_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
	@cmake --build build-bench --parallel $(JOBS) >build-bench/bench-build.log 2>&1 \
	  || { cat build-bench/bench-build.log; exit 1; }
	@for b in build-bench/bench/*; do [ -f "$$b" ] && [ -x "$$b" ] || continue; echo "== $$b"; $$b; done

# Fuzz targets (clang, libFuzzer) in build-fuzz/, each run for FUZZ_SECONDS over its seeds.
FUZZ_SECONDS ?= 60
fuzz: deps
	@./scripts/run-fuzz.sh $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR) build-fuzz
