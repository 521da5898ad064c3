# make run: set up, build everything and start the main job.
# make test: set up, build with sanitizers and run every test.
# make bench: set up, build the benchmarks in release mode and run them.
JOBS ?= $(shell nproc)
# make run BRIDGE_PORT=N serves the loopback bridge on that port (0: a free one).
BRIDGE_PORT ?= 0

.PHONY: setup run test bench clean

setup:
	bash scripts/setup.sh

build/release/build.ninja:
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTILOMA_BUILD_TESTS=OFF

run: setup build/release/build.ninja
	cmake --build build/release -j $(JOBS)
	bash scripts/run.sh build/release --bridge-port $(BRIDGE_PORT)

build/test/build.ninja:
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Release -DTILOMA_SANITIZE=ON -DTILOMA_WERROR=ON -DTILOMA_UNITY_BUILD=ON

# After the tests, the ten slowest and the sum of their times.
test: setup build/test/build.ninja
	cmake --build build/test -j $(JOBS)
	cd build/test && { status=0; ctest --output-on-failure -j $(JOBS) || status=$$?; \
	  bash ../../scripts/test_times.sh . || true; exit $$status; }

build/bench/build.ninja:
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTILOMA_BUILD_TESTS=OFF -DTILOMA_BUILD_BENCH=ON

bench: setup build/bench/build.ninja
	cmake --build build/bench -j $(JOBS)
	bash bench/run.sh build/bench

clean:
	rm -rf build
