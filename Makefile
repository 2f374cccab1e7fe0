# Thin wrapper around CMake presets. Every target installs the Debian
# packages it needs first (scripts/install-deps.sh is a no-op when all are there).

JOBS ?= $(shell nproc)

# In CI (.ci/run sets CI=true) a compiler warning in the project's own code
# fails the build; elsewhere it is printed. Passed on every configure, so a
# tree configured once in CI does not keep it.
WERROR = -DVELMORA_WARNINGS_AS_ERRORS=$(if $(filter true,$(CI)),ON,OFF)

.PHONY: deps configure build test test-sanitize test-release run bench clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake --preset default $(WERROR) >/dev/null

build: configure
	@cmake --build --preset default -j $(JOBS)

# Each test runs once: a test that fails is a failure, not a retry.
test: build
	@ctest --preset default -j $(JOBS)

# The suites without a window under AddressSanitizer + UndefinedBehaviorSanitizer
# (the start-up suite installs its own signal handlers and loads libraries,
# which the sanitizers take over; the display entries run GTK), and the one
# display entry made for it: the window shell's bridge under load (label
# "sanitizer"). The build makes only these areas' test programs.
SANITIZE_AREAS ?= vl_core text_memory database services crypto commands notes search folders links trash \
	whiteboard protect datadir mcp_tools net tasks cards media import export mcp_http mcp_client \
	sync_model sync_transport sync_engine lan_sync updater desktop_shell ai ai_chat ai_assist push
empty :=
space := $(empty) $(empty)
SANITIZE_LABELS = ^($(subst $(space),|,$(strip $(SANITIZE_AREAS) sanitizer)))$$
SANITIZE_LIST = $(subst $(space),;,$(strip $(SANITIZE_AREAS) shell_gui))

test-sanitize: deps
	@cmake --preset debug $(WERROR) -DVELMORA_TEST_AREAS='$(SANITIZE_LIST)' >/dev/null
	@cmake --build --preset debug -j $(JOBS)
	@ctest --preset debug -j $(JOBS) -L '$(SANITIZE_LABELS)' -E '_display$$'

# The start-up suite once more without debug information, where the crash
# log's location must still be the program's own throw site or unknown: the
# default build's suite with its debug sections stripped; `make test` runs it
# too.
test-release: build
	@ctest --preset default -j $(JOBS) -L '^startup_nodebug$$'

run: build
	@./build/app/velmora

bench: build
	@./build/bench/db_bench
	@./build/bench/dispatch_bench
	@./build/bench/notes_bench
	@./build/bench/tasks_bench
	@./build/bench/reminder_bench
	@./build/bench/import_bench
	@./build/bench/export_bench
	@bash bench/shell_bench.sh ./build/tests/e2e/velmora-testpages
	@bash bench/startup_bench.sh ./build
	@./build/bench/protect_bench --corpus build/bench/startup-100k.db
	@./build/bench/migrate_bench
	@./build/bench/media_bench
	@bash bench/mcp_bench.sh ./build
	@bash bench/mcp_http_bench.sh ./build
	@bash bench/mcp_http_bench_busy.sh ./build
	@bash bench/mcp_client_bench.sh ./build
	@./build/bench/manifest_bench
	@./build/bench/transport_bench
	@./build/bench/updater_bench

clean:
	rm -rf build build-debug
