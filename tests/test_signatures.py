"""Every callable of the package shows its parameters like a Python function:
inspect.signature gives the exact names, kinds and defaults, help() shows no
trace of the binding library, and a bad call is refused by the interpreter's
own argument binding before any work is done."""
import importlib
import inspect
import pydoc
import re

import pandas as pd
import pytest

MODULES = ["journalsetup", "dictstore", "cleaning", "export", "EQT", "kp", "fetching", "chartaids", "serieschart",
           "yearchart", "plotting", "postprocessing"]

# The defaults of fetching_dialog are the date-times of the import (their values are
# checked with the module's own tests); the table shows them by this mark.
IMPORT_TIME = "<import time>"

# "quorvel.<module>.<name>" or "quorvel.<module>.<Class>.<name>" -> str(inspect.signature(obj));
# a class itself -> the signature of its constructor.
EXPECTED = {
    # dictstore
    "quorvel.dictstore.Dictstore": "()",
    "quorvel.dictstore.Dictstore.default_cache_dir": "()",
    "quorvel.dictstore.Dictstore.safe_namespace": "(namespace=None)",
    "quorvel.dictstore.Dictstore.infer_namespace": "(conn=None)",
    "quorvel.dictstore.Dictstore.resolve_cache_dir": "(cache_dir=None, namespace=None)",
    "quorvel.dictstore.Dictstore.cache_path": "(table_name, cache_dir=None, namespace=None)",
    "quorvel.dictstore.Dictstore.ensure_cache_dir": "(cache_dir=None, namespace=None)",
    "quorvel.dictstore.Dictstore.normalize_columns": "(df)",
    "quorvel.dictstore.Dictstore.save_table": "(table_name, df, cache_dir=None, namespace=None)",
    "quorvel.dictstore.Dictstore.load_table": "(table_name, cache_dir=None, namespace=None)",
    "quorvel.dictstore.Dictstore.fetch_and_cache_table": "(conn, table_name, cache_dir=None, namespace=None)",
    "quorvel.dictstore.Dictstore.refresh_cache": "(conn, cache_dir=None, tables=None, namespace=None)",
    "quorvel.dictstore.Dictstore.get_table": "(table_name, conn=None, cache_dir=None, refresh=False, namespace=None)",
    "quorvel.dictstore.Dictstore.get_timeseries_info": "(conn=None, cache_dir=None, refresh=False, namespace=None)",
    # cleaning
    "quorvel.cleaning.split_lines": "(df, sample_by_seconds)",
    # export
    "quorvel.export.to_qzad": "(df, metadata=None)",
    "quorvel.export.export_qzad": "(df, file_path, metadata=None)",
    "quorvel.export.export_to_feather": "(df, file_path, metadata=None)",
    # EQT
    "quorvel.EQT.read_EQT": "(eqt_dir)",
    "quorvel.EQT.filtered_eqts": "(df, station=(40.47, 115.94), filters=None, default_magnitude=3.0, "
                                 "default_distance=300)",
    # kp
    "quorvel.kp._timestamp": "(value, timezone)",
    "quorvel.kp.normalize_kp": "(data, timezone='Asia/Shanghai')",
    "quorvel.kp.fetch_kp": "(start_time, end_time, timezone='Asia/Shanghai', timeout=20)",
    # fetching
    "quorvel.fetching.DatabaseType": "()",
    "quorvel.fetching.DatabaseType.get_id": "(db_type)",
    "quorvel.fetching.SampleRateType": "()",
    "quorvel.fetching.SampleRateType.get_config": "(rate_type)",
    "quorvel.fetching.SampleRateType.get_rate_by_id": "(rate_id)",
    "quorvel.fetching.DatabaseConnector": "()",
    "quorvel.fetching.DatabaseConnector._init_oracle_thick_mode": "(config, db)",
    "quorvel.fetching.DatabaseConnector.connect_to_oracle": "(db)",
    "quorvel.fetching.MetadataFetcher": "()",
    "quorvel.fetching.MetadataFetcher.get_timeseries_info": "(conn=None, cache_dir=None, refresh_cache=False)",
    "quorvel.fetching.MetadataFetcher.get_method_ids": "(conn, method_name='全部', cache_dir=None)",
    "quorvel.fetching.MetadataFetcher.get_station_ids": "(conn, station_name='全部', cache_dir=None)",
    "quorvel.fetching.MetadataFetcher.get_item_ids": "(conn, item_name='全部', cache_dir=None)",
    "quorvel.fetching.MetadataFetcher.get_table_names": "(conn, method_ids, base_type_id, sample_rate_id)",
    "quorvel.fetching.MetadataFetcher._normalize_dataframe_columns": "(dataframes)",
    "quorvel.fetching.QueryBuilder": "()",
    "quorvel.fetching.QueryBuilder.build_data_query": "(table_names, start_date, end_date, station_ids=None, "
                                                      "item_ids=None, point_id='')",
    "quorvel.fetching.QueryBuilder.build_dialog_query": "(table_names, start_date, end_date, log_type, "
                                                        "station_ids=None, item_ids=None)",
    "quorvel.fetching.DataFetcher": "()",
    "quorvel.fetching.DataFetcher.fetch_data": "(conn, start_date, end_date, method_name, station_name, data_type, "
                                               "base_type, item_name='全部', gzip_flag=False, my_split_lines=True, "
                                               "point_id='')",
    "quorvel.fetching.DataFetcher.fetch_dialog": "(conn, start_date, end_date, method_name='全部', "
                                                 "station_name='全部', item_name='全部', log_type='313')",
    "quorvel.fetching.DataFetcher.to_qzad": "(conn, df, sampling_rate)",
    "quorvel.fetching.DataFetcher.export_qzad": "(conn, df, file_path, sampling_rate)",
    "quorvel.fetching.conn_to_Oracle": "(db)",
    "quorvel.fetching.timeseries_info": "(conn=None, cache_dir=None, refresh_cache=False)",
    "quorvel.fetching.refresh_dictstore": "(conn, cache_dir=None, tables=None)",
    "quorvel.fetching.load_Oracle_data_daily": "(conn, period, is_preprocessed, item, datatype, gzip_flag=False)",
    "quorvel.fetching.load_Oracle_data_resistivity_year": "(conn, date_0='20090101')",
    "quorvel.fetching.load_Oracle_data_water_year": "(conn)",
    "quorvel.fetching.fetching_data": "(conn, startdate, enddate, methodname, stationname, data_type, base_type, "
                                      "itemname='全部', gzip_flag=False, my_split_lines=True, pointid='')",
    "quorvel.fetching.fetching_dialog": f"(conn, startdate={IMPORT_TIME}, enddate={IMPORT_TIME}, "
                                        "methodname='全部', stationname='全部', itemname='全部', log_type='313')",
    # chartaids
    "quorvel.chartaids.calculate_stats": "(df, column='OBSVALUE', multiplier=2.0)",
    "quorvel.chartaids.create_figures_folder": "()",
    "quorvel.chartaids.get_freq_str": "(timedelta)",
    "quorvel.chartaids.reindex_df_by_interval": "(df)",
    # serieschart
    "quorvel.serieschart.TSPlotter": "(conn=None, mean_color='r', std_color='gray', mean_linestyle='--', "
                                     "std_linestyle=':', mean_alpha=0.7, std_alpha=0.5, mean_linewidth=1.0, "
                                     "std_linewidth=1.0, metadata_dir=None, refresh_metadata=False)",
    "quorvel.serieschart.TSPlotter._process_data": "(self, ts_tmp, set_zero=True, reindex=False, resample=None)",
    "quorvel.serieschart.TSPlotter._sanitize_plot_kwargs": "(self, kwargs)",
    "quorvel.serieschart.TSPlotter._prepare_kp": "(self, ts, kp_data, time_timezone, start_time, end_time)",
    "quorvel.serieschart.TSPlotter._draw_kp": "(self, axes, indices, error, bounds, time_timezone, xlabel)",
    "quorvel.serieschart.TSPlotter._get_plot_type": "(self, index, plot_type, plot_types=None)",
    "quorvel.serieschart.TSPlotter._setup_axis": "(self, ax, title, unit=None, y_ticks=None, invert_y=False, "
                                                 "xlabel='')",
    "quorvel.serieschart.TSPlotter._add_statistics": "(self, ax, data, show_mean=False, show_std=False, "
                                                     "multiplier=2.0)",
    "quorvel.serieschart.TSPlotter._add_annotations": "(self, ax, annotations=None)",
    "quorvel.serieschart.TSPlotter._add_secondary_data": "(self, ax, secondary_data, color='red', marker='o', "
                                                         "label='地震', alpha=0.7, size_multiplier=5)",
    "quorvel.serieschart.TSPlotter._save_figure": "(self, fig, filename, format='png', dpi=300)",
    "quorvel.serieschart.TSPlotter.plot": "(self, ts, groupby='item', prefix='', fig_label='', xlabel='', "
                                          "**kwargs)",
    "quorvel.serieschart.TSPlotter.plot_by_items": (
        "(self, ts, prefix='', set_zero=True, fig_label='', number_of_subplots=7, invert_y=False, reindex=False, "
        "fig_height=1.5, plot_type='line', plot_types=None, show_mean=False, show_std=False, std_multiplier=2.0, "
        "annotations=None, figure_format='png', eqt_dir=None, eqt_filters=None, start_time=None, end_time=None, "
        "xlabel='', show_kp=False, kp_data=None, time_timezone='Asia/Shanghai', **kwargs)"),
    "quorvel.serieschart.TSPlotter.plot_by_stations": (
        "(self, ts, prefix='', set_zero=True, fig_label='', daily_mean_values=False, invert_y=False, "
        "figure_format='png', reindex=False, fig_height=1.5, rainfall=None, plot_type='line', plot_types=None, "
        "show_mean=False, show_std=False, std_multiplier=2.0, annotations=None, eqt_dir=None, eqt_filters=None, "
        "start_time=None, end_time=None, xlabel='', show_kp=False, kp_data=None, time_timezone='Asia/Shanghai', "
        "**kwargs)"),
    "quorvel.serieschart.TSPlotter.set_stats_style": "(self, **kwargs)",
    # yearchart
    "quorvel.yearchart.plot_annual_comparison": (
        "(df, output_file='Annual_Comparison.png', subtract_mean=False, invert_y=False, "
        "y_label='Observation Value', dpi=300, figsize=(12, 8), grid=True, y_axis_format=None, station_name='', "
        "direction='', rolling_window=5)"),
    # plotting
    "quorvel.plotting.plot_by_items": (
        "(ts, conn=None, prefix='', set_zero=True, fig_label='', number_of_subplots=7, invert_y=False, "
        "my_reindex=False, fig_height=1.5, plot_type='line', plot_types=None, xlabel='', metadata_dir=None, "
        "refresh_metadata=False, show_kp=False, kp_data=None, time_timezone='Asia/Shanghai', **kwargs)"),
    "quorvel.plotting.plot_by_stations": (
        "(ts, conn=None, prefix='', set_zero=True, fig_label='', daily_mean_values=False, invert_y=False, "
        "figure_format='png', my_reindex=False, fig_height=1.5, rainfall=None, plot_type='line', plot_types=None, "
        "xlabel='', metadata_dir=None, refresh_metadata=False, show_kp=False, kp_data=None, "
        "time_timezone='Asia/Shanghai', **kwargs)"),
    # postprocessing
    "quorvel.postprocessing.create_normalized_dates": "(frame)",
}


def _walk():
    """Every callable that a module of the package defines (names from __all__
    and dir(), re-exports left to their own module), and every operation in the
    __dict__ of its classes, under its dotted name."""
    found = {}
    for name in MODULES:
        module = importlib.import_module(f"quorvel.{name}")
        for attr in dict.fromkeys([*getattr(module, "__all__", ()), *dir(module)]):
            obj = getattr(module, attr)
            if attr.startswith("__") or not callable(obj) or getattr(obj, "__module__", None) != module.__name__:
                continue
            found[f"{module.__name__}.{attr}"] = obj
            if inspect.isclass(obj):
                for op, raw in vars(obj).items():
                    if op.startswith("__") or not (callable(raw) or isinstance(raw, (staticmethod, classmethod))):
                        continue
                    found[f"{module.__name__}.{attr}.{op}"] = getattr(obj, op)
    return found


FOUND = _walk()


def _signature_text(obj):
    text = str(inspect.signature(obj))
    return re.sub(r"datetime\.datetime\([\d, ]+\)", IMPORT_TIME, text)


@pytest.mark.parametrize("qualname", sorted(EXPECTED.keys() | FOUND.keys()))
def test_signature_help_and_doc(qualname):
    assert qualname in FOUND, f"{qualname} is expected but the package does not define it"
    assert qualname in EXPECTED, f"{qualname} has no expected signature: add it to the table"
    obj = FOUND[qualname]
    assert _signature_text(obj) == EXPECTED[qualname]
    assert "pybind11" not in pydoc.render_doc(obj, renderer=pydoc.plaintext)
    assert obj.__doc__ is None or isinstance(obj.__doc__, str)


class Untouchable:
    """Stands in for a module global that a call reads as soon as it starts working."""

    def __getattr__(self, name):
        raise AssertionError(f"the call started working (read .{name}) before its arguments were bound")


def _frame():
    return pd.DataFrame({"STARTDATE": pd.to_datetime(["2020-01-01"]), "OBSVALUE": ["1 2"]})


# (module, globals replaced by Untouchable, the call, the start of the interpreter's message)
BAD_CALLS = [
    ("cleaning", ["pd", "logger"], lambda m: m.split_lines(_frame()), "split_lines() missing 1 required"),
    ("cleaning", ["pd", "logger"], lambda m: m.split_lines(_frame(), 60, 1), "split_lines() takes 2 positional"),
    ("dictstore", ["os", "pd", "logger"], lambda m: m.Dictstore.get_table("stations", refersh=True),
     "Dictstore.get_table() got an unexpected keyword argument 'refersh'"),
    ("dictstore", ["os", "pd"], lambda m: m.Dictstore.save_table("stations", _frame(), table_name="items"),
     "Dictstore.save_table() got multiple values for argument 'table_name'"),
    ("export", ["pa", "pq", "json", "logger"], lambda m: m.export_qzad(_frame(), metadata={}),
     "export_qzad() missing 1 required positional argument: 'file_path'"),
    ("EQT", ["pd", "geodesic"], lambda m: m.read_EQT(), "read_EQT() missing 1 required"),
    ("EQT", ["pd", "geodesic"], lambda m: m.filtered_eqts(_frame(), (1.0, 2.0), None, 3.0, 300, 1),
     "filtered_eqts() takes from 1 to 5 positional"),
    ("kp", ["pd", "requests"], lambda m: m.fetch_kp("2024-01-01", "2024-01-02", tz="UTC"),
     "fetch_kp() got an unexpected keyword argument 'tz'"),
    ("kp", ["pd", "requests"], lambda m: m._timestamp("2024-01-01"), "_timestamp() missing 1 required"),
    ("kp", ["pd"], lambda m: m.normalize_kp(), "normalize_kp() missing 1 required"),
]


@pytest.mark.parametrize("module, seams, call, message", BAD_CALLS)
def test_bad_call_fails_in_argument_binding(monkeypatch, module, seams, call, message):
    mod = importlib.import_module(f"quorvel.{module}")
    for name in seams:
        monkeypatch.setattr(mod, name, Untouchable())
    with pytest.raises(TypeError) as ei:
        call(mod)
    assert str(ei.value).startswith(message)
