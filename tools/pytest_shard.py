"""pytest plugin: runs every n-th collected test, for running one suite in
several processes at once. QV_SHARD="i/n" keeps the tests whose position in
the collection is i modulo n (0 <= i < n); without it every test runs."""
import os


def pytest_collection_modifyitems(config, items):
    shard = os.environ.get("QV_SHARD")
    if not shard:
        return
    index, count = (int(part) for part in shard.split("/"))
    keep = [item for position, item in enumerate(items) if position % count == index]
    drop = [item for position, item in enumerate(items) if position % count != index]
    if drop:
        config.hook.pytest_deselected(items=drop)
    items[:] = keep
