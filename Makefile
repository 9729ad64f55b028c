# Korvana: `make run` serves the product, `make test` runs every test.
# Both install what they need first (scripts/bootstrap) on a Debian 12 machine.

LISTEN    ?= 127.0.0.1:8080
DATA_DIR  ?= var
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS      ?= $(shell nproc)

.PHONY: all build bootstrap run test bench publish shell clean load

all: build

bootstrap:
	@scripts/bootstrap

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Writes web/version.json with a new deploy marker.
publish:
	@scripts/publish

run: bootstrap publish build
	$(BUILD_DIR)/bin/korvana-server --listen $(LISTEN) --data-dir $(DATA_DIR)

# The desktop window against the server that `make run` started.
shell: bootstrap build
	$(BUILD_DIR)/bin/korvana

test: bootstrap publish build
	@scripts/test

# The long load run: 200 mechanics of 10 teams tapping for 60 s (see tests/load/).
load: bootstrap build
	KORVANA_SERVER_BIN=$(CURDIR)/$(BUILD_DIR)/bin/korvana-server node tests/load/run.mjs

bench: bootstrap build
	@bench/run

clean:
	rm -rf $(BUILD_DIR)
