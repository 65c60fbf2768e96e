"""Algorithm packages of ``tarvo``; see :mod:`tarvo._algos.voduv`."""
