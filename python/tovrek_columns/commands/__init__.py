"""The subcommands of `tovrek-columns`, one module each (`cli.COMMANDS` lists them): each parses
its options, checks them and prints; the work is in the package's library modules."""
