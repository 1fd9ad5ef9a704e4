"""Retained Python workers of the Velmora engine, started through the worker manifest."""
