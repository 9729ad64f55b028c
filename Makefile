# Korvana: `make run` serves the product, `make test` runs every test.
# Each installs what it needs first (scripts/bootstrap) on a Debian 12 machine: `make run`
# only the compiler, the server's libraries and PostgreSQL, and builds only the server;
# `make desktop` adds the desktop toolkit, `make test` the browser and the test tools.

LISTEN    ?= 127.0.0.1:8080
DATA_DIR  ?= var
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS      ?= $(shell nproc)

.PHONY: all build configure server desktop bootstrap run test fuzz bench publish shell package clean load

all: build

bootstrap:
	@scripts/bootstrap serve desktop test

# A first configure from `make run` leaves out the tests and the desktop program (their
# libraries are not installed then); `make`, `make desktop` and `make test` turn them on.
$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DKORVANA_TESTS=OFF -DKORVANA_SHELL=OFF

configure: $(BUILD_DIR)/CMakeCache.txt
	@grep -q '^KORVANA_TESTS:BOOL=ON' $(BUILD_DIR)/CMakeCache.txt && \
	  grep -q '^KORVANA_SHELL:BOOL=ON' $(BUILD_DIR)/CMakeCache.txt || \
	  cmake -S . -B $(BUILD_DIR) -DKORVANA_TESTS=ON -DKORVANA_SHELL=ON

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

server: $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS) --target korvana-server

# Without DEST: writes web/version.json with a new deploy marker. With DEST=dir: writes a
# folder ready for any static web host (see scripts/publish), its config.js filled from
# BACKEND_URL and PUBLISHABLE_KEY, with the desktop installers found in INSTALLERS.
publish:
	@scripts/publish $(if $(DEST),--dest "$(DEST)" --backend-url "$(BACKEND_URL)" \
	  --publishable-key "$(PUBLISHABLE_KEY)" --installers "$(INSTALLERS)")

run:
	@scripts/bootstrap serve
	@$(MAKE) --no-print-directory publish server DEST=
	$(BUILD_DIR)/bin/korvana-server --listen $(LISTEN) --data-dir $(DATA_DIR)

# The desktop program. Its site (SITE_URL) and the backend of the pages it carries
# (BACKEND_URL, PUBLISHABLE_KEY) are fixed when it is built; by default the server of
# `make run`, with the key from its data folder.
SITE_URL        ?= http://$(LISTEN)
PACKAGE_DIR     ?= build-package
INSTALLERS      ?= $(PACKAGE_DIR)/packages
BACKEND_URL     ?= $(SITE_URL)
PUBLISHABLE_KEY ?= $(shell cat $(DATA_DIR)/publishable-key 2>/dev/null)
DESKTOP_FLAGS = -DKORVANA_SITE_URL="$(SITE_URL)" -DKORVANA_BACKEND_URL="$(BACKEND_URL)" \
	-DKORVANA_PUBLISHABLE_KEY="$(PUBLISHABLE_KEY)"

desktop:
	@scripts/bootstrap serve desktop
	@$(MAKE) --no-print-directory $(BUILD_DIR)/CMakeCache.txt
	cmake -S . -B $(BUILD_DIR) -DKORVANA_SHELL=ON $(DESKTOP_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target korvana

# The desktop window against the server that `make run` started.
shell: desktop
	$(BUILD_DIR)/bin/korvana

# Debian packages of the server and the desktop program, built in their own folder
# (PACKAGE_DIR) into PACKAGE_DIR/packages/; see packaging/README.md.
package:
	@scripts/bootstrap serve desktop
	@scripts/package --build-dir "$(PACKAGE_DIR)" --site-url "$(SITE_URL)" \
	  --backend-url "$(BACKEND_URL)" --publishable-key "$(PUBLISHABLE_KEY)"

test: bootstrap
	@$(MAKE) --no-print-directory publish build DEST=
	@scripts/test

# The long load run: 200 mechanics of 10 teams tapping for 60 s (see tests/load/).
load: bootstrap build
	KORVANA_SERVER_BIN=$(CURDIR)/$(BUILD_DIR)/bin/korvana-server node tests/load/run.mjs

# Every fuzz target for FUZZ_SECONDS (default 60) under the sanitizers (build-asan/).
fuzz:
	@scripts/bootstrap serve test
	@scripts/sanitize fuzz

bench:
	@scripts/bootstrap serve desktop test bench
	@$(MAKE) --no-print-directory build
	@bench/run

clean:
	rm -rf $(BUILD_DIR)
