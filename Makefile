# make build | run | test | asan | tsan | bench
# Each target first installs the Debian packages the build needs (nothing
# happens when they are all present), then configures and builds.

PACKAGES := cmake ninja-build g++ ccache pkg-config git python3 \
  libboost1.81-dev libboost-json1.81-dev libssl-dev libcurl4-openssl-dev zlib1g-dev libdeflate-dev libbrotli-dev \
  libnghttp2-dev libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc \
  libyaml-cpp-dev libpugixml-dev libre2-dev libpcre2-dev libspdlog-dev libfmt-dev \
  libgoogle-perftools-dev libgtest-dev libgmock-dev libbenchmark-dev \
  golang-github-prometheus-client-model-dev \
  curl nginx-light wrk nghttp2-client clang libclang-rt-14-dev lld unicode-data

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
JOBS ?= $(shell nproc)
BUILD ?= build
POLICY_DIR ?= $(CURDIR)/policy/
# A checkout of the Core Rule Set 4.x (rules/, crs-setup.conf.example,
# tests/regression/tests): the rules `make run` judges with, and the rule
# set and corpus the tests and benchmarks read.
CRS_DIR ?= $(abspath $(CURDIR)/../shared/crs)
# The firewall's rule directory for `make run` (BRACKWIN_WAF_DIR): our engine
# settings, with the rule set's set-up and rules linked from CRS_DIR.
RUN_WAF_DIR := $(abspath $(BUILD))/run-waf4/

.PHONY: deps test-deps crs-dir build run test asan tsan bench clean

deps:
	@missing=$$(dpkg-query -W -f='$${Package} $${Status}\n' $(PACKAGES) 2>/dev/null | \
	  awk '$$NF=="installed"{print $$1}' | sort | comm -13 - $$(printf '%s\n' $(PACKAGES) | sort > /tmp/dorrik-pkgs.$$$$; echo /tmp/dorrik-pkgs.$$$$)); \
	rm -f /tmp/dorrik-pkgs.*; \
	if [ -n "$$missing" ]; then \
	  echo "installing: $$missing"; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi

# The integration tests' own clients from npm (the OpenTelemetry SDK's
# exporters), pinned by the committed lock file; Node from Debian where
# none is installed.
NPM_DIRS := tests/support/otel

test-deps:
	@command -v npm >/dev/null 2>&1 || { $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq nodejs npm; }
	@for d in $(NPM_DIRS); do \
	  if [ ! -f $$d/node_modules/.installed ] || [ $$d/package-lock.json -nt $$d/node_modules/.installed ]; then \
	    (cd $$d && npm ci --no-audit --no-fund --loglevel=error && touch node_modules/.installed) || exit 1; \
	  fi; \
	done

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCRS_DIR=$(CRS_DIR) $(CMAKE_ARGS)

# The tests and benchmarks take CRS_DIR from the build's configuration:
# configure again when it changed.
crs-dir: $(BUILD)/build.ninja
	@grep -qxF 'CRS_DIR:PATH=$(CRS_DIR)' $(BUILD)/CMakeCache.txt || cmake -B $(BUILD) -DCRS_DIR=$(CRS_DIR) >/dev/null

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Without a rule set at CRS_DIR the settings alone are there: the daemon
# says once that the firewall has no rules and where it looked, and judges
# nothing.
run: build
	@tests/support/run_waf_dir.sh $(RUN_WAF_DIR) $(CRS_DIR)
	BRACKWIN_WAF_DIR=$(RUN_WAF_DIR) TERVOLAN_POLICY_DIR=$(POLICY_DIR) ./$(BUILD)/dorrik

# Without a rule set at CRS_DIR the corpus tests are skipped (under CI=true
# they fail): the last lines say so.
test: deps crs-dir build test-deps
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600; rc=$$?; \
	if [ ! -d "$(CRS_DIR)/rules" ]; then \
	  if [ "$${CI:-}" = true ]; then what="failed (CI=true)"; else what="were skipped"; fi; \
	  echo "no Core Rule Set at CRS_DIR=$(CRS_DIR): the tests that read it $$what (README.md says what it must hold)"; \
	fi; exit $$rc

asan: deps
	$(MAKE) BUILD=build-asan CMAKE_ARGS="-DDORRIK_SANITIZE=address" test

tsan: deps
	$(MAKE) BUILD=build-tsan CMAKE_ARGS="-DDORRIK_SANITIZE=thread" test

bench: deps crs-dir build
	cmake --build $(BUILD) -j $(JOBS) --target benches

clean:
	rm -rf build build-asan build-tsan
