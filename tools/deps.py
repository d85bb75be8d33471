"""Prints (one a line) the requirements to install before building: runtime, test and build."""
import tomllib

with open("pyproject.toml", "rb") as f:
    project = tomllib.load(f)
reqs = (project["project"]["dependencies"]
        + project["project"]["optional-dependencies"]["test"]
        + project["build-system"]["requires"]
        + ["ninja", "cmake"])
print("\n".join(reqs))
