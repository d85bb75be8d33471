"""Fixtures around the stand-in precursor database (see standin/)."""
