"""quorvel quickstart: what the package does today, for real."""
import logging

import quorvel.journalsetup as journal

journal.fetching_logger.info("quorvel quickstart: logging is set up")
logging.shutdown()
print(f"log folder: {journal.log_dir}")
print(f"log file:   {journal.log_file}")
