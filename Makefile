# make test   installs what is missing, builds everything and runs every test
# make build  builds only; make bench builds the benchmarks
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build test bench clean

deps:
	bash deps/install.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks

clean:
	rm -rf $(BUILD)
