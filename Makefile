# Fern Path: `make run` builds and starts the app, `make test` builds and runs every suite.
BUILD ?= build
JOBS  ?= $(shell nproc)
NODE_TEST = node --import ./tests/support/register.mjs --test --test-reporter=spec
XRUN  = xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session --

.PHONY: all deps assets build run run-web test test-native test-js test-browser test-desktop fuzz bench clean

all: build

deps: $(BUILD)/.deps-stamp
$(BUILD)/.deps-stamp: scripts/deps.sh package.json package-lock.json
	./scripts/deps.sh
	@mkdir -p $(BUILD) && touch $@

assets: deps
	./scripts/assets.sh

build: assets
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERN_WERROR=ON >/dev/null
	cmake --build $(BUILD) -j$(JOBS)

run: build
	./scripts/run.sh $(BUILD)

# The browser build: client/public on http://127.0.0.1:47630 (FERN_WEB_PORT).
run-web: assets
	./scripts/run-web.sh

test: build
	$(MAKE) --no-print-directory -k test-native test-js test-browser test-desktop

test-native:
	$(XRUN) ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

test-js:
	$(NODE_TEST) $$(find tests/js -name '*.test.js' | sort)

test-browser:
	@files=$$(find tests/e2e/browser -name '*.test.js' 2>/dev/null | sort); \
	if [ -n "$$files" ]; then $(NODE_TEST) $$files; else echo "no browser tests"; fi

test-desktop:
	@files=$$(find tests/e2e/desktop -name '*.test.js' 2>/dev/null | sort); \
	if [ -n "$$files" ]; then FERN_PATH_BIN=$(abspath $(BUILD))/fern-path $(NODE_TEST) --test-concurrency=1 $$files; else echo "no desktop tests"; fi

# Fuzzes each target for FUZZ_SECONDS (default 60) from its seeds; needs clang's
# libFuzzer, which the script installs when it is missing.
fuzz: assets
	./scripts/fuzz.sh

# Prints figures, passes or fails nothing; see bench/README.md. Opens ports: run it in a private network namespace.
bench: build
	cmake --build $(BUILD) -j$(JOBS) --target bench_programs
	FERN_PATH_BIN=$(abspath $(BUILD))/fern-path node --import ./tests/support/register.mjs bench/screens/run.mjs $(BENCH_ARGS)

clean:
	rm -rf $(BUILD) $(BUILD)-fuzz
