"""python3 -m vardel.batch: the vardel-batch command."""

import sys

from .run import main

sys.exit(main())
