"""Top-level ``tarvo`` package.

Only the namespace lives here; the smoothing module is
:mod:`tarvo._algos.voduv.signal`.
"""
