# The front door. `make run` and `make test` do all set-up themselves.
.PHONY: deps build run test test-browser test-asan test-tsan bench bench-economy fuzz \
	campaign-crash campaign-soak campaign-dashboard format clean web package

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

deps:
	@./scripts/install-deps.sh

build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

run: build
	@./scripts/run-local.sh

test: build
	@ctest --preset default

# halcyra_<version>_amd64.deb in this directory, from the plain build (CPack's DEB
# generator); `apt install ./halcyra_*.deb` installs it. deploy/README.md says the rest.
package: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS) --target halcyra halcyra_changelog
	@rm -rf build/default/package
	@cpack --config build/default/CPackConfig.cmake -B $(CURDIR)/build/default/package >/dev/null
	@cp build/default/package/halcyra_*_amd64.deb .
	@ls halcyra_*_amd64.deb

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

# What Halcyra earns against kosmara-sim's fleet bound, with the route learner and
# without, RUNS times each (default 2) on each seed: `make bench-economy SEEDS=1,2,3
# HOURS=3 RATE=30 [RUNS=2] [CREDITS=N] [ONLY=learner]` (SEED=N still names one seed).
bench-economy: build
	@./build/default/bench/economy/economy_bench --seeds "$(or $(SEEDS),$(SEED))" \
		--runs "$(RUNS)" --hours "$(HOURS)" --rate "$(RATE)" --credits "$(CREDITS)" \
		--only "$(ONLY)" --out "$(OUT)"

# Fuzzes every reader of outside input for FUZZ_SECONDS each (clang 14, libFuzzer with
# ASan and UBSan, build/fuzz) on a scratch copy of its seed corpus: api_decode_fuzz (every
# answer decoder of the game client), api_refusal_fuzz (refusal bodies), reset_status_fuzz
# (the status document), dispatcher_retry_headers_fuzz (the headers of a 429),
# core_time_text_fuzz (time texts and the timeline), config_fuzz (the YAML file) and
# db_stored_time_fuzz (times read back from the database). The other builds replay the
# seeds as unit tests. scripts/capture-fuzz-corpus.py rewrites the seeds taken from
# kosmara-sim's answers.
fuzz: deps
	@FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) ./scripts/run-fuzz.sh

# The dashboard under CLIENTS event streams at once while the fleet plays on kosmara-sim.
CLIENTS ?= 200
campaign-dashboard: build
	@./build/default/bench/dashboard_load/dashboard_load --clients $(CLIENTS)

# The campaign tools' options; an unset one keeps the tool's default.
KILLS ?= 100
ASAN ?=

# Kills halcyra with SIGKILL KILLS times while it plays on the sim and restarts it on
# the same database; prints what survived (RATE, default 30; SEED).
campaign-crash: build
	@./build/default/bench/campaign/crash_restart --kills $(KILLS) --rate $(or $(RATE),30) $(if $(SEED),--seed $(SEED))

# HOURS (default 4) of game time on the sim with faults, 429 spells and a reset, halcyra
# restarted as systemd would; ASAN=1 plays the ASan build (use a lower RATE).
campaign-soak: build
ifneq ($(ASAN),)
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS) --target halcyra
	@./build/default/bench/campaign/soak --hours $(or $(HOURS),4) --rate $(or $(RATE),30) $(if $(SEED),--seed $(SEED)) $(if $(RESETS),--resets $(RESETS)) --halcyra build/asan/halcyra
else
	@./build/default/bench/campaign/soak --hours $(or $(HOURS),4) --rate $(or $(RATE),30) $(if $(SEED),--seed $(SEED)) $(if $(RESETS),--resets $(RESETS))
endif

format:
	@find src sim bench -name '*.cpp' -o -name '*.h' | xargs clang-format-14 -i

clean:
	@rm -rf build
