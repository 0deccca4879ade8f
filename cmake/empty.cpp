// Keeps the kernel object library non-empty while no configuration unit exists.
