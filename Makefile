# The front door. `make run` and `make test` do all set-up themselves.
.PHONY: deps build run test test-browser test-asan test-tsan bench bench-economy format clean web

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

# What Halcyra earns against kosmara-sim's oracle, with the route learner and without
# (one column each): `make bench-economy SEED=2 HOURS=3 RATE=30 [CREDITS=N] [ONLY=learner]`.
bench-economy: build
	@./build/default/bench/economy/economy_bench --seed "$(SEED)" --hours "$(HOURS)" \
		--rate "$(RATE)" --credits "$(CREDITS)" --only "$(ONLY)" --out "$(OUT)"

format:
	@find src sim bench -name '*.cpp' -o -name '*.h' | xargs clang-format-14 -i

clean:
	@rm -rf build
