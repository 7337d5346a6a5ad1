# Project interface: make deps | build | test | demo | install | bench | clean
# SANITIZE=address (address+undefined) or SANITIZE=thread builds into its own directory.
# The fuzz targets build in build-fuzz/ with clang: `make test` runs each a few seconds,
# `make fuzz` FUZZ_SECONDS (default 120) each.

SANITIZE ?=
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 120
# make install: where to (PREFIX), and a staging root in front of it (DESTDIR).
PREFIX ?= /usr/local
DESTDIR ?=
BUILD_DIR ?= build$(if $(SANITIZE),-$(SANITIZE),)

.PHONY: all deps configure build test fuzz demo install bench fixtures clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DVEXA_SANITIZE=$(SANITIZE) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@scripts/run-tests.sh $(BUILD_DIR) $(JOBS)

demo: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target demo_programs
	@scripts/demo.sh $(BUILD_DIR)

install: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target demo_programs
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

fuzz: deps
	@JOBS=$(JOBS) scripts/fuzz.sh all $(FUZZ_SECONDS)

bench: build
	@scripts/run-bench.sh $(BUILD_DIR)

fixtures: deps
	@scripts/make-fixtures.sh

clean:
	rm -rf build build-address build-thread build-fuzz
