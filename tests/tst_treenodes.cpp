// An empty main that returns 0 at once and runs no tests.
int main(){}
