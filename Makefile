# Everything a fresh machine needs, driven from one place.
#   make demo       build the package and summarise a generated request log with it
#   make install    build the package into ./.venv (with the test tools); reused by the rest
#   make editable   install the checkout itself into ./.venv instead: src/ is read as it is
#   make test       C++ core tests and the pytest suite
#   make cpp-test   the C++ core tests only (GoogleTest, warnings as errors)
#   make py-test    the pytest suite only, against ./.venv
#   make sanitize   the same two suites under AddressSanitizer and UBSan
#                   (cpp-sanitize and py-sanitize, one each)
#   make typecheck  the stubs against the built modules, and mypy --strict on the package
#   make lint       ruff (lint and format), import-linter, clang-format and clang-tidy,
#                   checking only
#   make tidy       clang-tidy alone, over the C++ folders (TIDY_DIRS)
#   make format     ruff and clang-format, rewriting the files
#   make dist       the sdist, and a wheel built from it and repaired for manylinux
#   make wheel-test that wheel installed into a fresh virtualenv without a compiler, and tested
#   make check      lint + test + sanitize + typecheck + wheel-test (what CI runs)
#   make picture    the README's picture of the demo sample (docs/latency.png)
#   make fuzz       the core's and the reader's libFuzzer harnesses, FUZZ_SECONDS each (CI runs them after check)
#   make bench      speed and memory beside floors and peers, in bench/.venv (never in check)
#   make bench-summarize  only the command line beside DuckDB and polars
#   make deps       the system packages the tests need (installed when run as root; each
#                   target that needs some checks for them itself)
#   make clean      remove every build directory and virtualenv

PYTHON := $(shell scripts/find-python)
VENV := .venv
ASAN_VENV := .venv-asan
JOBS ?= 2
CMAKE_TEST_FLAGS := -DTORVANE_BUILD_TESTS=ON -DTORVANE_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Our own builds of the extension treat warnings as errors; a user's pip install
# does not, so that a newer compiler's new warnings never stop an install.
PIP_WERROR := -Ccmake.define.TORVANE_WERROR=ON
# libstdc++ is preloaded beside the ASan runtime so that ASan can intercept
# __cxa_throw: the interpreter itself does not link the C++ runtime.
ASAN_PRELOAD = $(shell $(CXX) -print-file-name=libasan.so) $(shell $(CXX) -print-file-name=libstdc++.so)

SAMPLE := build/sample/requests.jsonl
DIST := build/dist
WHEEL_TEST := build/wheel-test

.PHONY: demo picture test sanitize check cpp-test py-test cpp-sanitize py-sanitize install fuzz clean \
	typecheck dist wheel-test deps deps-build deps-fuzz deps-lint lint tidy format editable

demo: install $(SAMPLE)
	$(VENV)/bin/torvane summarize --latency latency_ms --event endpoint --unique user_id \
		--over 250 --top 5 $(SAMPLE)

$(SAMPLE): examples/make_sample.py
	$(PYTHON) examples/make_sample.py $@

# The endpoints of the sample, for the bars: a saved state keeps no event names.
ENDPOINT_EVENTS := --event "GET /api/search" --event "GET /api/products" \
	--event "GET /api/cart" --event "GET /api/user" --event "POST /api/cart" \
	--event "POST /api/login" --event "POST /api/checkout" --event "GET /healthz"

picture: install $(SAMPLE)
	$(VENV)/bin/torvane summarize --latency latency_ms --event endpoint --unique user_id \
		--save build/sample/requests.tvb $(SAMPLE) > /dev/null
	$(VENV)/bin/torvane plot build/sample/requests.tvb -o docs/latency.png \
		$(ENDPOINT_EVENTS) --title "the demo sample: 50,000 requests"

test: cpp-test py-test

sanitize: cpp-sanitize py-sanitize

check: lint test sanitize typecheck wheel-test

deps:
	@scripts/deps test

deps-build:
	@scripts/deps build

deps-fuzz:
	@scripts/deps fuzz

deps-lint:
	@scripts/deps lint

# A virtualenv holding the build backend and the test tools, so that builds run
# without isolation and reuse their CMake build directories.
%/.ready: pyproject.toml
	$(PYTHON) -m venv $*
	$*/bin/python -m pip install --quiet --upgrade pip
	$*/bin/python -m pip install --quiet --group build --group test --group dist --group lint
	touch $@

install: deps-build $(VENV)/.ready
	$(VENV)/bin/python -m pip install --quiet --no-build-isolation $(PIP_WERROR) .

# scikit-build-core's editable mode: the package's Python files are imported from
# src/ as they stand, the extension modules from their own CMake tree, which this
# target rebuilds when run again. make install puts a copied package back.
editable: deps-build $(VENV)/.ready
	$(VENV)/bin/python -m pip install --quiet --no-build-isolation $(PIP_WERROR) \
		-Cbuild-dir=build/editable -e .

cpp-test: deps
	cmake -S . -B build/cpp $(CMAKE_TEST_FLAGS)
	cmake --build build/cpp -j $(JOBS)
	ctest --test-dir build/cpp --output-on-failure -j $(JOBS)

py-test: install
	$(VENV)/bin/python -m pytest

cpp-sanitize: deps
	cmake -S . -B build/cpp-asan $(CMAKE_TEST_FLAGS) -DTORVANE_SANITIZE=ON
	cmake --build build/cpp-asan -j $(JOBS)
	ctest --test-dir build/cpp-asan --output-on-failure -j $(JOBS)

# The interpreter itself is not instrumented, so the ASan runtime is preloaded
# and leak detection (which would report CPython's own allocations) is off.
py-sanitize: deps-build $(ASAN_VENV)/.ready
	$(ASAN_VENV)/bin/python -m pip install --quiet --no-build-isolation \
		-Cbuild-dir=build/asan-{wheel_tag} -Ccmake.build-type=RelWithDebInfo \
		-Ccmake.define.TORVANE_SANITIZE=ON $(PIP_WERROR) .
	LD_PRELOAD="$(ASAN_PRELOAD)" ASAN_OPTIONS=detect_leaks=0 \
		UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		TORVANE_SANITIZED=1 $(ASAN_VENV)/bin/python -m pytest

FUZZ_SECONDS ?= 60
FUZZERS := $(patsubst core/fuzz/%_fuzz.cpp,%,$(wildcard core/fuzz/*_fuzz.cpp))

# Each harness starts from its committed seeds and keeps what it finds under
# build/fuzz, so the committed corpus changes only by hand. A crashing input is
# saved in build/fuzz/crashes and printed (base64) at the end of the log.
fuzz: deps-fuzz
	cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DTORVANE_BUILD_FUZZERS=ON \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build/fuzz -j $(JOBS)
	mkdir -p build/fuzz/crashes
	@for h in $(FUZZERS); do \
		mkdir -p build/fuzz/corpus/$$h; \
		echo "fuzzing $$h for $(FUZZ_SECONDS) s"; \
		UBSAN_OPTIONS=print_stacktrace=1 build/fuzz/core/fuzz/fuzz_$$h \
			-max_total_time=$(FUZZ_SECONDS) -artifact_prefix=build/fuzz/crashes/$$h- \
			build/fuzz/corpus/$$h core/fuzz/corpus/$$h 2> build/fuzz/$$h.log \
			|| { tail -n 60 build/fuzz/$$h.log; exit 1; }; \
		grep '^Done' build/fuzz/$$h.log; \
	done

CXX_SOURCES = $(shell git ls-files '*.cpp' '*.hpp')

lint: $(VENV)/.ready tidy
	$(VENV)/bin/ruff check .
	$(VENV)/bin/ruff format --check .
	PYTHONPATH=src $(VENV)/bin/lint-imports
	$(VENV)/bin/clang-format --dry-run --Werror $(CXX_SOURCES)

# The C++ folders that clang-tidy checks (.clang-tidy holds the checks).
TIDY_DIRS := core bindings native reader
TIDY_FILES = $(shell git ls-files $(foreach d,$(TIDY_DIRS),'$(d)/*.cpp' '$(d)/*.hpp'))
# The files as run-clang-tidy's and --header-filter's regular expressions.
tidy_pattern = /($(subst $(eval) ,|,$(subst .,\.,$(1))))$$
LINT_BUILD := build/lint

# clang-tidy reads the compile commands of a CMake tree that configures every
# C++ target (the module, the tests and the fuzzers, hence clang++) and builds
# nothing; Release, as the wheel is built.
tidy: deps-lint $(VENV)/.ready
	cmake -S . -B $(LINT_BUILD) -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_CXX_COMPILER=clang++ \
		-DCMAKE_BUILD_TYPE=Release -DTORVANE_BUILD_PYTHON=ON -DTORVANE_BUILD_TESTS=ON \
		-DTORVANE_BUILD_FUZZERS=ON -DPython_EXECUTABLE=$(PYTHON) \
		-Dpybind11_DIR="$$($(VENV)/bin/python -m pybind11 --cmakedir)" > /dev/null
	run-clang-tidy -quiet -j $(JOBS) -p $(LINT_BUILD) \
		-header-filter='$(call tidy_pattern,$(filter %.hpp,$(TIDY_FILES)))' \
		'$(call tidy_pattern,$(filter %.cpp,$(TIDY_FILES)))'

format: $(VENV)/.ready
	$(VENV)/bin/ruff check --fix .
	$(VENV)/bin/ruff format .
	$(VENV)/bin/clang-format -i $(CXX_SOURCES)

typecheck: install
	$(VENV)/bin/python -m mypy.stubtest _torvane_cpp torvane._native
	$(VENV)/bin/python -m mypy --strict src/torvane

# The sdist as published, and the wheel built from it as a user's pip would
# (isolated, from a fresh CMake tree), then repaired by auditwheel: it copies in
# any shared library the extension needs beyond the manylinux baseline and
# gives the wheel its manylinux tag.
dist: deps-build $(VENV)/.ready
	rm -rf $(DIST)
	$(VENV)/bin/python -m build --outdir $(DIST)/built .
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" $(VENV)/bin/python -m auditwheel repair \
		--wheel-dir $(DIST) $(DIST)/built/*.whl
	cp $(DIST)/built/*.tar.gz $(DIST)/
	rm -rf $(DIST)/built

# That wheel in a new virtualenv, on a PATH without a compiler, linker or build
# tool (scripts/path-without-compiler), tested from outside the source tree,
# where src/ cannot stand in for what the wheel holds.
WHEEL_PATH = $(CURDIR)/$(WHEEL_TEST)/venv/bin:$(CURDIR)/$(WHEEL_TEST)/tools
wheel-test: dist
	rm -rf $(WHEEL_TEST)
	scripts/path-without-compiler $(WHEEL_TEST)/tools
	$(PYTHON) -m venv $(WHEEL_TEST)/venv
	cd $(WHEEL_TEST) && PATH=$(WHEEL_PATH) python -m pip install --quiet --upgrade pip
	cd $(WHEEL_TEST) && PATH=$(WHEEL_PATH) python -m pip install --quiet --only-binary :all: \
		--group $(CURDIR)/pyproject.toml:test $(CURDIR)/$(DIST)/*.whl
	cd $(WHEEL_TEST) && PATH=$(WHEEL_PATH) python -m pytest -p no:cacheprovider \
		-c $(CURDIR)/pyproject.toml --rootdir $(CURDIR) $(CURDIR)/tests

clean:
	rm -rf build $(VENV) $(ASAN_VENV)

# Speed and memory beside floors and peers (bench/README.md), never part of the
# tests. The pinned peers, the floor module and torvane itself go into a
# virtualenv of their own.
BENCH_VENV := bench/.venv

$(BENCH_VENV)/.ready: bench/requirements.txt
	$(PYTHON) -m venv $(BENCH_VENV)
	$(BENCH_VENV)/bin/python -m pip install --quiet --upgrade pip
	$(BENCH_VENV)/bin/python -m pip install --quiet -r bench/requirements.txt
	touch $@

.PHONY: bench bench-summarize bench-install
bench: bench-install
	$(BENCH_VENV)/bin/python -m pip install --quiet --no-build-isolation \
		-Cbuild-dir=$(CURDIR)/build/bench-floor ./bench/floor
	$(BENCH_VENV)/bin/python bench/run.py
	$(BENCH_VENV)/bin/python bench/summarize.py
	$(BENCH_VENV)/bin/python bench/frequent.py

# The command line beside DuckDB and polars alone (a few minutes).
bench-summarize: bench-install
	$(BENCH_VENV)/bin/python bench/summarize.py

bench-install: deps-build $(BENCH_VENV)/.ready
	$(BENCH_VENV)/bin/python -m pip install --quiet --no-build-isolation \
		-Cbuild-dir=build/bench-{wheel_tag} .
