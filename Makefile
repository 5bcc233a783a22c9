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
	node --test --test-concurrency=4 --test-timeout=600000 tests/

# ctest first, Node's runner last so its summary closes the output.
test: deps build
	$(MAKE) --no-print-directory test-host
	$(MAKE) --no-print-directory test-web

# Every benchmark in turn; results are written up in BENCHMARKS.md.
bench: deps build
	$(BUILD)/bench/bench_assets
	$(BUILD)/bench/relay_bench
	node bench/preview.js
	node bench/export.js
	node bench/startup.js
	node bench/speed.js

clean:
	rm -rf $(BUILD)
