"""Prints the requirements to install before building: runtime, test and build."""
import tomllib

with open("pyproject.toml", "rb") as f:
    project = tomllib.load(f)
reqs = (project["project"]["dependencies"]
        + project["project"]["optional-dependencies"]["test"]
        + project["build-system"]["requires"]
        + ["ninja", "cmake"])
print(" ".join(f'"{r}"' if any(c in r for c in "<>") else r for r in reqs))
