import sys

from uvsub.cli import main

sys.exit(main())
