// Placeholder: the Copilot sidecar program follows.
