# make build | run | test | asan | tsan | bench
# Each target first installs the Debian packages the build needs (nothing
# happens when they are all present), then configures and builds.

PACKAGES := cmake ninja-build g++ ccache pkg-config git python3 \
  libboost1.81-dev libboost-json1.81-dev libssl-dev libcurl4-openssl-dev zlib1g-dev libbrotli-dev \
  libnghttp2-dev libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc \
  libyaml-cpp-dev libpugixml-dev libre2-dev libpcre2-dev libspdlog-dev libfmt-dev \
  libgoogle-perftools-dev libgtest-dev libgmock-dev libbenchmark-dev \
  curl nginx-light wrk nghttp2-client clang libclang-rt-14-dev

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
JOBS ?= $(shell nproc)
BUILD ?= build
POLICY_DIR ?= $(CURDIR)/policy/

.PHONY: deps build run test asan tsan bench clean

deps:
	@missing=$$(dpkg-query -W -f='$${Package} $${Status}\n' $(PACKAGES) 2>/dev/null | \
	  awk '$$NF=="installed"{print $$1}' | sort | comm -13 - $$(printf '%s\n' $(PACKAGES) | sort > /tmp/dorrik-pkgs.$$$$; echo /tmp/dorrik-pkgs.$$$$)); \
	rm -f /tmp/dorrik-pkgs.*; \
	if [ -n "$$missing" ]; then \
	  echo "installing: $$missing"; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	TERVOLAN_POLICY_DIR=$(POLICY_DIR) ./$(BUILD)/dorrik

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

asan: deps
	$(MAKE) BUILD=build-asan CMAKE_ARGS="-DDORRIK_SANITIZE=address" test

tsan: deps
	$(MAKE) BUILD=build-tsan CMAKE_ARGS="-DDORRIK_SANITIZE=thread" test

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benches

clean:
	rm -rf build build-asan build-tsan
