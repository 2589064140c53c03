"""Reference companion for the korvane hook shim: a policy daemon and its command line."""

__version__ = "0.1.0"
