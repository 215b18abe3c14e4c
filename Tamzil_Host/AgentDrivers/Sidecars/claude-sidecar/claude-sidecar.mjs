// Placeholder: the Claude sidecar program follows.
