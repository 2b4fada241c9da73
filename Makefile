# make test       installs what is missing, builds everything and runs every test
# make serve      installs what is missing, builds movrit and runs "movrit serve" with its data in ./var
# make build      builds only; make bench builds the benchmarks
# make bench-quick  builds the benchmarks, runs each at small sizes (a few minutes in all) and
#                 prints one table of every row, its size, its target and whether it is met
# make test-asan  builds the tests with AddressSanitizer and UndefinedBehaviorSanitizer (in
#                 build-asan/) and runs them there
# make fuzz       builds the fuzz targets with clang (in build-fuzz/) and runs each briefly
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)

.PHONY: deps configure build test test-asan fuzz bench bench-quick serve clean

deps:
	bash deps/install.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600 --output-junit junit.xml

# Tests labelled no-sanitizer (their subject is not our C++) run only in the normal build.
test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOVRIT_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600 -LE no-sanitizer --output-junit junit.xml

fuzz: deps
	JOBS=$(JOBS) bash fuzz/run.sh

# The service's configuration folder is var/Tarvoline/Movrit; no root needed.
serve: configure
	cmake --build $(BUILD) -j $(JOBS) --target movrit
	@mkdir -p var
	@echo "movrit serve: http://127.0.0.1:44399 (data and logs in var/Tarvoline/Movrit; Ctrl-C stops it)"
	ProgramData="$(CURDIR)/var" $(BUILD)/movrit/program/movrit serve

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks

bench-quick: bench
	python3 bench/summary.py run --build $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz
