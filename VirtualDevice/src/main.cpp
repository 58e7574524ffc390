// Service entry; grows with the application machine.
int main() { return 0; }
