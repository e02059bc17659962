// The translation unit that precompiled headers are built from; it has no code of its own.
