# Message catalogs: po/<language>.po compiled into locale/<language>/Korvane.mo
# beside the program.
