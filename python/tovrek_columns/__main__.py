"""`python -m tovrek_columns`: the `tovrek-columns` command."""

import sys

from tovrek_columns.cli import main

sys.exit(main())
