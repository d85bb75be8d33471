"""quorvel: observation series of an earthquake-precursor network.

The package's modules are native extensions; import the one you need, e.g.
``import quorvel.fetching``. Importing the package itself does nothing else.
"""
