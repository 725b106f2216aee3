# Test sources of this area.
