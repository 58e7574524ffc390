// Placeholder so a library target exists before its first unit.
