# The two commands of the README:
#   make run    bootstrap, build, apply the migrations, start the server
#   make test   bootstrap, build the sanitised test build, run every test
.PHONY: run test build bench clean

JOBS ?= $(shell nproc)

run:
	./scripts/bootstrap
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	./scripts/run

test:
	./scripts/bootstrap
	cmake --preset debug >/dev/null
	cmake --build --preset debug -j $(JOBS)
	ctest --preset debug -j $(JOBS)

build:
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

bench:
	BOOTSTRAP_BENCH=1 ./scripts/bootstrap
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)

clean:
	rm -rf build
