// Owner of the precompiled test headers; holds no code of its own.
