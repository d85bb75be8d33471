"""Stand-ins for the outside systems that quorvel's tests, benchmarks and
examples cannot reach here. Not part of the quorvel wheel.

The stand-in precursor database: an SQLite file that speaks the SQL the
package sends to the network's Oracle database (schema QZDATA). Build one
with `build_database`, open it with `connect` or `create_engine`, watch the
statements with `record_statements`; `catalog` names what it holds.
See standin/README.md.
"""
from . import catalog
from .db import (CONNECT_ARGS, OracleStyleError, Statement, bind_names, check_binds, connect,
                 create_engine, from_julian, instrument, record_statements, setup_connection, to_julian)
from .generate import DataTable, build_database, build_info, default_tables

__all__ = [
    "CONNECT_ARGS", "DataTable", "OracleStyleError", "Statement", "bind_names", "build_database",
    "build_info", "catalog", "check_binds", "connect", "create_engine", "default_tables", "from_julian",
    "instrument", "record_statements", "setup_connection", "to_julian",
]
