# Vellor Filters: `make run` opens the studio, `make test` runs every test.
# Both install what is missing first (Debian packages, then npm packages from the lock file).

SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)

# Everything the build, the program and the tests need, from Debian's archive.
DEB_PACKAGES := cmake g++ make pkg-config ca-certificates \
	libbrotli-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev zlib1g-dev libpng-dev curl \
	libgtest-dev libgmock-dev \
	qt6-base-dev qt6-webengine-dev qt6-webengine-dev-tools qt6-webchannel-dev \
	xvfb xauth x11-utils xdotool openbox imagemagick ffmpeg openssl \
	chromium fonts-dejavu-core

# The C library's locale sources, from which a window test builds German locales of its own.
DEB_PACKAGES += locales

# Fuzz targets: Debian's clang and its runtime libraries (libFuzzer, sanitizers), which apt only recommends.
DEB_PACKAGES += clang libclang-rt-14-dev

# Node.js only when the machine has none: a node from elsewhere brings its own npm, which Debian's
# npm package would conflict with.
DEB_PACKAGES += $(if $(shell command -v node),,nodejs npm)

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps deb-deps npm-deps build run test test-host test-web bench clean

all: build

deps: deb-deps npm-deps

deb-deps:
	@missing=$$(for p in $(DEB_PACKAGES); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	    echo "Installing: $$missing"; \
	    $(SUDO) apt-get update -q && \
	    DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -q --no-install-recommends $$missing; \
	fi

npm-deps: node_modules/.package-lock.json

node_modules/.package-lock.json: package.json package-lock.json
	npm ci --no-audit --no-fund
	@touch $@

build: deb-deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

run: deps build
	tools/run.sh $(BUILD)

test-host: build
	ctest --test-dir $(BUILD) --output-on-failure -j 4

test-web: npm-deps
	node --test --test-concurrency=4 --test-timeout=900000 tests/

# ctest first, Node's runner last so its summary closes the output.
test: deps build
	$(MAKE) --no-print-directory test-host
	$(MAKE) --no-print-directory test-asan
	$(MAKE) --no-print-directory test-fuzz
	$(MAKE) --no-print-directory test-web

# Every benchmark in turn; results are written up in BENCHMARKS.md.
bench: deps build
	$(BUILD)/bench/bench_assets
	$(BUILD)/bench/relay_bench
	$(BUILD)/bench/server_flood_bench
	node bench/preview.js
	node bench/export.js
	node bench/webm-finish.js
	node bench/startup.js
	node bench/speed.js
	node bench/export-start.js --runs 10
	node bench/big-photo.js

clean:
	rm -rf $(BUILD)
	rm -rf $(ASAN_BUILD)
	rm -rf $(FUZZ_BUILD)

# The tests that need no window, built again with AddressSanitizer and UndefinedBehaviorSanitizer
# (leak checking on) in a build directory of their own.
ASAN_BUILD ?= build-asan
ASAN_TARGETS := core_tests relay_unit_tests relay_exchange_tests shell_host_tests addon_kv_test
SANITIZER_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
.PHONY: test-asan
test-asan: deb-deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLOR_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target $(ASAN_TARGETS)
	$(SANITIZER_ENV) ctest --test-dir $(ASAN_BUILD) --output-on-failure -j 4

# Fuzz targets (tests/fuzz/, libFuzzer) built with clang in a build directory of their own.
# `make test` runs each for a fixed number of inputs; `make fuzz` for FUZZ_SECONDS each (default 600).
FUZZ_BUILD ?= build-fuzz
.PHONY: fuzz-build test-fuzz fuzz
fuzz-build: deb-deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DVELLOR_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
test-fuzz: fuzz-build
	tests/fuzz/run.sh $(FUZZ_BUILD) short
fuzz: fuzz-build
	tests/fuzz/run.sh $(FUZZ_BUILD) long
