# The two commands of the README:
#   make run    bootstrap, build, apply the migrations, start the server
#               (with the SQLite store)
#   make test   bootstrap, then four stages: every test in the sanitised
#               build (ASan/UBSan, which also compiles the benchmarks), the
#               concurrency tests under ThreadSanitizer, each fuzz target for
#               FUZZ_SECONDS, and the Debian package
# The stages can be run alone: make asan, make tsan,
# make fuzz, make package-test (after make package, which builds the package).
# And make demo: bootstrap, build, then scripts/demo (a complete sign-in on
# 127.0.0.1 with a throwaway upstream provider and application; Ctrl-C ends it).
.PHONY: run demo test asan bench-build tsan fuzz build bench clean package package-test

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 30

# Where the tests put their temporary files (SQLite files, PostgreSQL
# clusters, working directories): a directory in memory when the machine has
# one with room (2 GiB free), else the default. Nothing a test proves depends
# on the disk, while a test that commits thousands of single rows otherwise
# waits on the disk's flushes (minutes where the disk is shared with other
# work). TEST_TMPDIR= (empty) keeps the default.
TEST_TMPDIR ?= $(shell d=/dev/shm; [ -d $$d ] && [ -w $$d ] && \
  [ "$$(df -Pk $$d | awk 'NR == 2 { print $$4 }')" -gt 2097152 ] 2>/dev/null && echo $$d/hbg-test-$$(id -u))
TEST_ENV = $(if $(TEST_TMPDIR),TMPDIR=$(TEST_TMPDIR))

# What the ThreadSanitizer stage builds (only these: it is a second full
# compilation of what they need) and runs.
TSAN_TARGETS = http_test http_forwarded_test http_server_hostile_test http_server_drain_test http_worker_pool_test http_server_loops_test \
               http_server_answer_test context_test sqldb_test sqldb_concurrency_test \
               sqldb_group_commit_test sqldb_postgres_test migrate_engines_test \
               logger_test internal_middlewares_test http_server_connections_test metrics_test \
               internal_metrics_test httpclient_test oidc_rp_test controller_login_test \
               serve_load_test slow_backend_e2e_test
# Reports go to files, one per process, so that a race inside the server
# that the load tests start is seen too; any file fails the stage.
TSAN_REPORTS = build/tsan/reports
TSAN_CTEST = $(TEST_ENV) TSAN_OPTIONS="second_deadlock_stack=1 log_path=$(CURDIR)/$(TSAN_REPORTS)/race" \
	ctest --output-on-failure --no-tests=error --timeout 600

run:
	./scripts/bootstrap
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	./scripts/run

demo:
	./scripts/bootstrap
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	./scripts/demo

test:
	./scripts/bootstrap
	$(MAKE) --no-print-directory asan
	$(MAKE) --no-print-directory tsan
	$(MAKE) --no-print-directory fuzz
	$(MAKE) --no-print-directory package-test

asan:
	@echo "== make test: every test, AddressSanitizer and UndefinedBehaviorSanitizer (build/debug)"
	cmake --preset debug >/dev/null
	cmake --build --preset debug -j $(JOBS)
	$(if $(TEST_TMPDIR),mkdir -p $(TEST_TMPDIR))
	$(TEST_ENV) ctest --preset debug -j $(JOBS)

tsan:
	@echo "== make test: ThreadSanitizer build of $(TSAN_TARGETS) (build/tsan)"
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS) --target $(TSAN_TARGETS)
	rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
	$(if $(TEST_TMPDIR),mkdir -p $(TEST_TMPDIR))
	@echo "== make test: lib/http, lib/context, lib/httpclient and lib/sqldb under ThreadSanitizer"
	$(TSAN_CTEST) -j $(JOBS) --test-dir build/tsan/lib/http
	$(TSAN_CTEST) -j $(JOBS) --test-dir build/tsan/lib/context
	$(TSAN_CTEST) -j $(JOBS) --test-dir build/tsan/lib/httpclient
	$(TSAN_CTEST) -j $(JOBS) --test-dir build/tsan/lib/sqldb -E '^(SqldbConcurrency|PostgresConcurrency)\.'
	@# The PostgreSQL load tests (64 threads against a cluster of their own) one at a time too.
	$(TSAN_CTEST) --test-dir build/tsan/lib/sqldb -R '^PostgresConcurrency\.'
	@# The load tests one at a time: they time SQLite's busy waits, which
	@# ThreadSanitizer's slowdown already stretches.
	$(TSAN_CTEST) --test-dir build/tsan/lib/sqldb -R '^SqldbConcurrency\.'
	@echo "== make test: the migration runner's drivers on both engines under ThreadSanitizer"
	$(TSAN_CTEST) --test-dir build/tsan/lib/migrate -R '^Engines/'
	@echo "== make test: the logger and the access log under ThreadSanitizer"
	@# Only the tests that log from many threads: the stack-trace tests
	@# expect the frames of an unoptimised build, and this one is built -O1.
	$(TSAN_CTEST) -j $(JOBS) --test-dir build/tsan/src/logger -R 'Concurren|FrameCache'
	$(TSAN_CTEST) -j $(JOBS) --test-dir build/tsan/src/internal/middlewares
	$(TSAN_CTEST) -j $(JOBS) --test-dir build/tsan/lib/metrics
	$(TSAN_CTEST) -j $(JOBS) --test-dir build/tsan/src/internal/metrics
	@echo "== make test: the relying party's key set and the login callback's bounds under ThreadSanitizer"
	$(TSAN_CTEST) -j $(JOBS) --test-dir build/tsan/lib/oidc/rp
	$(TSAN_CTEST) -j $(JOBS) --test-dir build/tsan/src/controller/login
	@echo "== make test: the serve load tests and a hung backend under ThreadSanitizer"
	$(TSAN_CTEST) --test-dir build/tsan/tests/e2e/serve -R '^ServeLoadTest\.'
	$(TSAN_CTEST) --test-dir build/tsan/tests/e2e/serve -R '^SlowBackendTest\.'
	@if ls $(TSAN_REPORTS)/race.* >/dev/null 2>&1; then \
	  cat $(TSAN_REPORTS)/race.*; echo "== make test: ThreadSanitizer reported the races above"; exit 1; \
	fi
	@echo "== make test: ThreadSanitizer found no race"

fuzz:
	@echo "== make test: fuzz targets, $(FUZZ_SECONDS) s each (build/fuzz)"
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) ./fuzz/run

# The Debian package, from the release build (build/release/deb/), and its
# check: contents, maintainer scripts, the unpacked server with the packaged
# paths, the systemd unit (scripts/package-test).
package:
	./scripts/bootstrap
	cmake --preset release -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
	cmake --build --preset release -j $(JOBS)
	cmake --build --preset release --target package

package-test: package
	@echo "== make test: the Debian package (build/release/deb)"
	./scripts/package-test build/release/deb

build:
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

# The benchmarks, optimised, to run (build/bench). make test does not need
# this build: the debug preset compiles the benchmarks too (HBG_BENCH), so
# what they call keeps compiling without a second optimised compilation of
# the whole tree. The default bootstrap is enough to build them; make bench
# also installs what running some of them needs (BOOTSTRAP_BENCH).
bench-build:
	@echo "== the benchmarks, optimised (build/bench)"
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)

bench:
	BOOTSTRAP_BENCH=1 ./scripts/bootstrap
	$(MAKE) --no-print-directory bench-build

clean:
	rm -rf build
