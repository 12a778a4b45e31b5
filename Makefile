# The front door. `make run` and `make test` do all set-up themselves.
.PHONY: deps build run test test-browser test-asan test-tsan bench campaign-crash campaign-soak \
	format clean web

JOBS ?= $(shell nproc)

deps:
	@./scripts/install-deps.sh

build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

run: build
	@./scripts/run-local.sh

test: build
	@ctest --preset default

# The dashboard in chromium, its unit tests and the web/dist checks (also part of `test`).
test-browser: build
	@ctest --preset default -L browser

# Rebuilds web/dist from web/src after a change to the browser app; commit the result.
web: deps
	@cd web && npm run build

test-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan -LE 'e2e|browser'

test-tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@ctest --preset tsan -LE browser

bench: build
	@./scripts/run-benchmarks.sh

KILLS ?= 100
HOURS ?= 4
RATE ?= 30
SEED ?=
ASAN ?=

# Kills halcyra with SIGKILL KILLS times while it plays on the sim and restarts it on the same database; prints what survived (RATE, SEED).
campaign-crash: build
	@./build/default/bench/campaign/crash_restart --kills $(KILLS) --rate $(RATE) $(if $(SEED),--seed $(SEED))

# HOURS of game time on the sim with faults, 429 spells and a reset, halcyra restarted as systemd would; ASAN=1 plays the ASan build (use a lower RATE).
campaign-soak: build
ifneq ($(ASAN),)
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS) --target halcyra
	@./build/default/bench/campaign/soak --hours $(HOURS) --rate $(RATE) $(if $(SEED),--seed $(SEED)) --halcyra build/asan/halcyra
else
	@./build/default/bench/campaign/soak --hours $(HOURS) --rate $(RATE) $(if $(SEED),--seed $(SEED))
endif

format:
	@find src sim bench -name '*.cpp' -o -name '*.h' | xargs clang-format-14 -i

clean:
	@rm -rf build
