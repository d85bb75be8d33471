# quorvel: `make demo` (set up + quickstart), `make test` (set up + tests),
# `make test-asan` (set up + tests under ASan/UBSan), `make bench` (set up + benchmarks).
# All work from a fresh clone and are safe to run again.
SHELL := /bin/bash
VENV  := .venv
PY    := $(VENV)/bin/python
PIP   := $(PY) -m pip --disable-pip-version-check
STAMP := $(VENV)/.deps-stamp
# Debian packages of the set-up (installed only when missing; tools/system-deps.sh):
# the C++20 compiler and make; the inflater of gzip day records (libdeflate) and
# zlib for bench_fetch's comparison build; the free fonts behind the chart fonts'
# stand-ins (tools/standin-fonts.py).
SYSTEM_PACKAGES := g++ make libdeflate-dev zlib1g-dev fonts-noto-cjk fonts-liberation

.PHONY: all setup install demo test test-asan dev bench clean

all: test

$(PY):
	@py=$$(tools/find-python.sh) && echo "creating $(VENV) with $$py" && "$$py" -m venv $(VENV)

# Runtime, build and test dependencies, at the exact versions of constraints.txt;
# the chart fonts' stand-ins.
$(STAMP): $(PY) pyproject.toml constraints.txt
	tools/system-deps.sh $(SYSTEM_PACKAGES)
	@mkdir -p build
	$(PY) tools/deps.py > build/requirements.txt
	@echo "installing the pinned Python packages into $(VENV) (the first time, a minute or two)"
	$(PIP) install -q -c constraints.txt -r build/requirements.txt
	$(PY) tools/standin-fonts.py --record build/standin-fonts.txt
	@touch $@

setup: $(STAMP)

# Builds the extension modules (incrementally, in build/wheel) and installs the
# package, showing the build's progress (pip's whole output: build/install.log).
install: $(STAMP)
	@$(PY) tools/install.py

demo: install
	$(PY) examples/quickstart.py

test: install
	$(PY) -m pytest -q

# The same tests against every module built with AddressSanitizer and
# UndefinedBehaviorSanitizer in build/asan (the installed package is not used).
test-asan: setup
	tools/test-asan.sh

# The benchmarks: each compares quorvel with a plain pandas/Python way of doing
# the same work in the same run, and prints times, peak memory and ratios.
bench: install
	$(PY) -m bench.bench_split
	$(PY) -m bench.bench_eqt
	$(PY) -m bench.bench_fetch
	$(PY) -m bench.bench_chartaids
	$(PY) -m bench.bench_chart
	$(PY) -m bench.bench_plotting

# A development build of every module into build/dev/stage (no install).
dev: $(STAMP)
	tools/devbuild.sh build/dev

clean:
	rm -rf build $(VENV)
