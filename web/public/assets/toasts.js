// toasts (filled in next)
