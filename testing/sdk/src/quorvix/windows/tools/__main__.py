import sys

from quorvix.windows.tools import main

sys.exit(main(sys.argv[1:]))
